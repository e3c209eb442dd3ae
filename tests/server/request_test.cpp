// The server's rules about requests, each over a table of cases: routes,
// the token's places, the Host and Origin checks, names handed out, and
// serve's command line, and the metrics' readings and text.
#include "body.h"
#include "metrics.h"
#include "request.h"

#include <ostrel_server/server.h>

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

TEST(ServeRequest, RoutesAndTheirKeys) {
    const struct {
        const char* path;
        Route route;
        const char* key;
        uint32_t number;
        bool badKey;
    } cases[] = {
        {"/", Route::kPage, "", 0, false},
        {"/api/cameras", Route::kCameras, "", 0, false},
        {"/api/cameras/", Route::kNone, "", 0, false},
        {"/api/cameras/K/info", Route::kInfo, "K", 0, false},
        {"/api/cameras/K/settings", Route::kSettings, "K", 0, false},
        {"/api/cameras/K/files", Route::kFiles, "K", 0, false},
        {"/api/cameras/K/status/2", Route::kStatus, "K", 2, false},
        {"/api/cameras/K/status/", Route::kNone, "", 0, false},
        {"/api/cameras/K/status/4294967296", Route::kNone, "", 0, false},
        {"/api/cameras/K/live.mjpg", Route::kMjpeg, "K", 0, false},
        {"/api/cameras/K/live", Route::kLive, "K", 0, false},
        {"/api/cameras/K/files/4294967295/movie", Route::kMovie, "K", 4294967295u, false},
        {"/api/cameras/K/files/7/clear", Route::kClear, "K", 7, false},
        {"/api/cameras/K/files/-1/clear", Route::kNone, "", 0, false},
        {"/api/cameras/K/files/7/clear/x", Route::kNone, "", 0, false},
        {"/api/camerasX", Route::kNone, "", 0, false},
        // Keys travel escaped: a PnP id has '\' and '&' in it.
        {"/api/cameras/USB%5CVID_F0CA%26PID_0272%5CS/info", Route::kInfo, "USB\\VID_F0CA&PID_0272\\S", 0, false},
        {"/api/cameras/%00abc/info", Route::kInfo, "", 0, true},
        {"/api/cameras/%zz/info", Route::kInfo, "", 0, true},
        {"/api/cameras/abc%4/info", Route::kInfo, "", 0, true},
        {"/api/cameras/%C3%98/info", Route::kInfo, "", 0, true},
        {"/api/cameras//info", Route::kInfo, "", 0, true},
        {"/api/cameras/K/files/9/content", Route::kContent, "K", 9, false},
        {"/api/cameras/K/files/9/thumbnail", Route::kThumbnail, "K", 9, false},
        {"/api/cameras/K/capture", Route::kCapture, "K", 0, false},
        {"/api/cameras/K/events", Route::kEvents, "K", 0, false},
        {"/api/capture", Route::kCaptureAll, "", 0, false},
        {"/api/capture/", Route::kNone, "", 0, false},
        // A setting's code in decimal, as the settings document gives it, or in hexadecimal.
        {"/api/cameras/K/settings/20493", Route::kSet, "K", 0x500D, false},
        {"/api/cameras/K/settings/0x500d", Route::kSet, "K", 0x500D, false},
        {"/api/cameras/K/settings/0XFFFF", Route::kSet, "K", 0xFFFF, false},
        {"/api/cameras/K/settings/65536", Route::kNone, "", 0, false},
        {"/api/cameras/K/settings/0x10000", Route::kNone, "", 0, false},
        {"/api/cameras/K/settings/0x", Route::kNone, "", 0, false},
        {"/api/cameras/K/settings/0x50g0", Route::kNone, "", 0, false},
        {"/api/cameras/K/settings/1/x", Route::kNone, "", 0, false},
        {"/api/cameras/K/settings/values", Route::kValues, "K", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Target t = ParseTarget(c.path);
        EXPECT_EQ(t.route, c.route);
        EXPECT_EQ(t.key, c.key);
        EXPECT_EQ(t.number, c.number);
        EXPECT_EQ(t.badKey, c.badKey);
        EXPECT_EQ(t.post, c.route == Route::kClear || c.route == Route::kCapture || c.route == Route::kSet ||
                              c.route == Route::kCaptureAll);
    }
}

TEST(ServeRequest, PostBodies) {
    using Kind = BodyMember::Kind;
    const struct {
        const char* body;
        bool ok;
        const char* name;  // a member to look at
        Kind kind;
        std::vector<std::string> texts;  // its text, or its texts
    } cases[] = {
        {"", true, nullptr, Kind::kOther, {}},
        {" {} ", true, nullptr, Kind::kOther, {}},
        {"{\"value\": \"1/250\"}", true, "value", Kind::kText, {"1/250"}},
        {"{\"value\":\"a\\\"b\\\\c\\/\\u0041\"}", true, "value", Kind::kText, {"a\"b\\c/A"}},
        {"{\"keys\": [\"A\", \"B\"], \"n\": 3}", true, "keys", Kind::kTexts, {"A", "B"}},
        {"{\"keys\": []}", true, "keys", Kind::kTexts, {}},
        {"{\"n\": -1.5e3, \"b\": true}", true, "n", Kind::kOther, {}},
        {"{\"value\": \"1/250\"} x", false, nullptr, Kind::kOther, {}},
        {"{\"value\": \"1\", \"value\": \"2\"}", false, nullptr, Kind::kOther, {}},
        {"{\"value\": \"a\nb\"}", false, nullptr, Kind::kOther, {}},      // a raw control character
        {"{\"value\": \"\\n\"}", false, nullptr, Kind::kOther, {}},       // an escaped one
        {"{\"value\": \"\\u00e9\"}", false, nullptr, Kind::kOther, {}},   // beyond ASCII
        {"{\"value\": \"\\u00\"}", false, nullptr, Kind::kOther, {}},
        {"{\"value\": \"open", false, nullptr, Kind::kOther, {}},
        {"{\"keys\": [[\"A\"]]}", false, nullptr, Kind::kOther, {}},
        {"{\"o\": {}}", false, nullptr, Kind::kOther, {}},
        {"{\"n\": nope}", false, nullptr, Kind::kOther, {}},
        {"[\"A\"]", false, nullptr, Kind::kOther, {}},
        {"{,}", false, nullptr, Kind::kOther, {}},
        {"{\"a\": \"1\",}", false, nullptr, Kind::kOther, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::optional<Body> body = ParseBody(c.body);
        ASSERT_EQ(body.has_value(), c.ok);
        if (!c.name) continue;
        const auto m = body->find(c.name);
        ASSERT_NE(m, body->end());
        EXPECT_EQ(m->second.kind, c.kind);
        if (c.kind == Kind::kText) {
            EXPECT_EQ(std::vector<std::string>{m->second.text}, c.texts);
        }
        if (c.kind == Kind::kTexts) {
            EXPECT_EQ(m->second.texts, c.texts);
        }
    }
}

TEST(ServeRequest, TokenFromQueryOrCookie) {
    EXPECT_EQ(QueryParameter("token=abc", "token"), "abc");
    EXPECT_EQ(QueryParameter("fps=5&token=abc&x", "token"), "abc");
    EXPECT_EQ(QueryParameter("xtoken=abc", "token"), std::nullopt);
    EXPECT_EQ(QueryParameter("token", "token"), "");
    EXPECT_EQ(QueryParameter("", "token"), std::nullopt);
    EXPECT_EQ(CookieValue("a=1; ostrel_token_80=abc", "ostrel_token_80"), "abc");
    EXPECT_EQ(CookieValue("ostrel_token_8080=abc", "ostrel_token_80"), std::nullopt);
    EXPECT_EQ(CookieValue(" ostrel_token_80 = abc ;b=2", "ostrel_token_80"), "abc");
    EXPECT_EQ(CookieValue("broken; =x", "ostrel_token_80"), std::nullopt);

    EXPECT_TRUE(SameToken("abc", "abc"));
    EXPECT_FALSE(SameToken("abc", "abd"));
    EXPECT_FALSE(SameToken("abc", "abcd"));
    EXPECT_FALSE(SameToken("", "a"));
    const std::string t = NewToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(t, NewToken());
}

TEST(ServeRequest, HostAndOrigin) {
    const std::vector<std::string> loopback = AllowedHosts("", 8470);
    const std::vector<std::string> bound = AllowedHosts("192.0.2.7", 8470);
    const std::vector<std::string> bound6 = AllowedHosts("2001:db8::1", 8470);
    const struct {
        const std::vector<std::string>* allowed;
        const char* host;
        bool ok;
    } hosts[] = {
        {&loopback, "localhost:8470", true},   {&loopback, "LOCALHOST:8470", true},
        {&loopback, "127.0.0.1:8470", true},   {&loopback, "[::1]:8470", true},
        {&loopback, "localhost", false},       {&loopback, "127.0.0.1:8471", false},
        {&loopback, "rebound.example:8470", false}, {&loopback, "127.0.0.1:8470 ", false},
        {&loopback, "192.0.2.7:8470", false},  {&bound, "192.0.2.7:8470", true},
        {&bound, "localhost:8470", true},      {&bound6, "[2001:db8::1]:8470", true},
    };
    for (const auto& h : hosts) EXPECT_EQ(HostAllowed(h.host, *h.allowed), h.ok) << h.host;

    const struct {
        const char* origin;
        bool ok;
    } origins[] = {
        {"http://localhost:8470", true}, {"http://127.0.0.1:8470", true}, {"HTTP://[::1]:8470", true},
        {"https://localhost:8470", false}, {"http://localhost:8470/", false}, {"null", false},
        {"http://evil.example", false},  {"http://", false}, {"", false},
    };
    for (const auto& o : origins) EXPECT_EQ(OriginAllowed(o.origin, loopback), o.ok) << o.origin;
}

TEST(ServeRequest, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(IsLoopback(a)) << a;
    for (const char* a : {"0.0.0.0", "::", "192.168.1.1", "127.0.0", "127.0.0.256", "127.0.0.1.5", "127..0.1", ""})
        EXPECT_FALSE(IsLoopback(a)) << a;
}

TEST(ServeRequest, SafeFileNames) {
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"OST_0003.MOV", "OST_0003.MOV"},
        {"a\"b.mov", "a_b.mov"},                   // no quote to break out of the header
        {"x\r\nSet-Cookie: y", "x__Set-Cookie__y"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..", "movie-7.bin"},
        {"...", "movie-7.bin"},
        {"", "movie-7.bin"},
        {"\xC3\x98", "movie-7.bin"},
        {".hidden", "hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.name, 7), c.safe) << c.name;
    EXPECT_EQ(SafeFileName(std::string(300, 'a'), 1).size(), 64u);
}

// A Range header to the bytes it selects of a file of 1000 bytes: "-"
// for one the server ignores (the whole file), "416" for one that selects
// nothing.
TEST(ServeRequest, ByteRanges) {
    const struct {
        const char* header;
        const char* expect;
    } cases[] = {
        {"bytes=0-99", "0+100"},
        {"bytes=990-", "990+10"},
        {"bytes=-10", "990+10"},
        {"bytes=-5000", "0+1000"},       // more than the file: all of it
        {"bytes=900-5000", "900+100"},   // a last byte past the end: up to the end
        {"bytes=999-999", "999+1"},
        {"Bytes=5-6 ", "5+2"},   // the unit in any case
        {"bytes = 5-6", "-"},
        {"bytes=1000-", "416"},
        {"bytes=-0", "416"},
        {"bytes=18446744073709551615-", "-"},  // 20 digits: ignored, not wrapped
        {"bytes=5-4", "-"},
        {"bytes=0-1,5-6", "-"},
        {"bytes=", "-"},
        {"bytes=-", "-"},
        {"bytes=a-b", "-"},
        {"items=0-1", "-"},
        {"bytes 0-1", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::optional<ByteRange> range = ParseRange(c.header);
        std::string got = "-";
        if (range) {
            const std::optional<ByteSpan> span = ResolveRange(*range, 1000);
            got = span ? std::to_string(span->offset) + "+" + std::to_string(span->length) : "416";
        }
        EXPECT_EQ(got, c.expect);
    }
    // Nothing of an empty file can be had.
    EXPECT_FALSE(ResolveRange(*ParseRange("bytes=-1"), 0).has_value());
    EXPECT_FALSE(ResolveRange(*ParseRange("bytes=0-"), 0).has_value());
}

TEST(ServeRequest, EntityTagsTellFilesApart) {
    const std::string tag = EntityTag(3, 5242917, "2026:12:25 10:00:00");
    EXPECT_EQ(tag, "\"3-5242917-323032363a31323a32352031303a30303a3030\"");
    EXPECT_NE(tag, EntityTag(3, 5242918, "2026:12:25 10:00:00"));
    EXPECT_NE(tag, EntityTag(4, 5242917, "2026:12:25 10:00:00"));
    EXPECT_NE(tag, EntityTag(3, 5242917, "2026:12:25 10:00:01"));
    EXPECT_EQ(EntityTag(1, 0, "\"\r\n"), "\"1-0-220d0a\"");  // nothing of the camera's text unescaped
}

// serve's option rows, each applied as the program's parser applies them.
bool Apply(Config& config, const std::string& name, const std::string& value) {
    for (size_t i = 0; i < kOptionCount; ++i) {
        if (name != kOptions[i].name) continue;
        std::string problem;
        const bool ok = kOptions[i].apply(config, value, &problem);
        EXPECT_EQ(ok, problem.empty()) << name << " " << value << ": " << problem;
        return ok;
    }
    ADD_FAILURE() << "no option " << name;
    return false;
}

TEST(ServeRequest, CommandLineOptions) {
    Config config;
    EXPECT_TRUE(Apply(config, "--port", "0"));
    EXPECT_TRUE(Apply(config, "--bind", "::1"));
    EXPECT_TRUE(Apply(config, "--key", "OSTRELSIM0000001"));
    EXPECT_TRUE(Apply(config, "--key", "OSTRELSIM0000002"));
    EXPECT_TRUE(Apply(config, "--camera-idle", "0.25"));
    EXPECT_TRUE(Apply(config, "--request-timeout", "3"));
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.bind, "::1");
    EXPECT_EQ(config.keys, (std::vector<std::string>{"OSTRELSIM0000001", "OSTRELSIM0000002"}));
    EXPECT_EQ(config.cameraIdle, std::chrono::milliseconds(250));
    EXPECT_EQ(config.requestTimeout, std::chrono::milliseconds(3000));
    for (const char* address : {"127.0.0.1", "localhost", "0.0.0.0", "fe80::1"}) {
        Config c;
        EXPECT_TRUE(Apply(c, "--bind", address));
        EXPECT_EQ(c.bind, address);
    }

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"--port", "65536"},        {"--port", "-1"},          {"--port", ""},
        {"--key", "SHORT"},         {"--key", std::string("OSTRELSIM000000\x01", 16)},
        {"--camera-idle", "0"},     {"--camera-idle", "1.0001"}, {"--request-timeout", "x"},
        {"--bind", ""},             {"--bind", "notanip"},      {"--bind", "127.0.0.256"},
        {"--bind", "example.com"},
    };
    for (const auto& [name, value] : bad) {
        Config c;
        EXPECT_FALSE(Apply(c, name, value)) << name << " " << value;
    }
}

// The readings come only from a block of the page's own length: a short
// or long block (a camera's answer off its layout) gives none.
TEST(ServeMetrics, ReadingsFromStatusPages) {
    ostrel::StatusBlock camera;
    camera.bytes.assign(35, 0);
    camera.bytes[28] = 87;  // battery, percent
    ostrel::StatusBlock storage;
    storage.bytes.assign(45, 0);
    storage.bytes[28] = 0x00;
    storage.bytes[29] = 0x10;  // free bytes 0x1000
    storage.bytes[35] = 0x01;  // ... + 2^56
    EXPECT_EQ(ReadStatus(0, camera).batteryPercent, 87u);
    EXPECT_FALSE(ReadStatus(0, camera).freeBytes);
    EXPECT_EQ(ReadStatus(1, storage).freeBytes, (uint64_t{1} << 56) + 0x1000);
    EXPECT_FALSE(ReadStatus(2, camera).batteryPercent);
    EXPECT_FALSE(ReadStatus(7, camera).batteryPercent);
    ostrel::StatusBlock cut = camera;
    cut.bytes.resize(29);
    EXPECT_FALSE(ReadStatus(0, cut).batteryPercent);
    camera.bytes[28] = 101;  // no percentage
    EXPECT_FALSE(ReadStatus(0, camera).batteryPercent);

    Readings kept;
    Merge(ReadStatus(1, storage), &kept);
    Merge(Readings{}, &kept);  // a document without readings keeps the last ones
    EXPECT_EQ(kept.freeBytes, (uint64_t{1} << 56) + 0x1000);
}

// Label values are escaped as the text format wants, and readings not yet
// known are left out rather than reported as 0.
TEST(ServeMetrics, TextFormat) {
    CameraMetrics c;
    c.key = "KEY\\WITH\"QUOTE\nLINE";
    c.state = "held";
    c.framesGrabbed = 7;
    ServerMetrics s;
    s.guests = 3;
    s.refused["unauthorized"] = 2;
    const std::string text = MetricsText({c}, s);
    const std::string label = "key=\"KEY\\\\WITH\\\"QUOTE\\nLINE\"";
    EXPECT_NE(text.find("ostrel_camera_frames_grabbed_total{" + label + "} 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ostrel_camera_state{" + label + ",state=\"held\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("ostrel_camera_state{" + label + ",state=\"open\"} 0\n"), std::string::npos);
    EXPECT_EQ(text.find("ostrel_camera_battery_percent{"), std::string::npos);
    EXPECT_NE(text.find("# TYPE ostrel_camera_battery_percent gauge\n"), std::string::npos);
    EXPECT_NE(text.find("ostrel_connections{kind=\"unauthenticated\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("ostrel_requests_refused_total{reason=\"unauthorized\"} 2\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::server
