// OpenMutexA: opens a named mutex that exists, in this process or another,
// and never creates one; the handle it gives keeps the mutex alive.
#include "platform_test.h"

#include <ostrel_test/child_process.h>
#include <ostrel_test/process_key.h>

#include <string>

namespace {

using ostrel::test::ChildProcess;
using ostrel::test::HolderProgram;

constexpr DWORD kOpened = 0;  // a handle came back
constexpr auto kNotFound = static_cast<DWORD>(ERROR_FILE_NOT_FOUND);

std::string Name(const char* what) {
    static unsigned serial = 0;
    return ostrel::test::ProcessKey("OPENMUTEX", serial++) + what;
}

// What OpenMutexA made of a name: a handle (closed again), or the error.
DWORD OpenError(const std::string& name) {
    SetLastError(12345);
    const HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) return GetLastError();
    EXPECT_EQ(CloseHandle(h), TRUE);
    return kOpened;
}

bool CreatesNew(const std::string& name) {
    const HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
    const DWORD error = GetLastError();
    EXPECT_NE(h, nullptr);
    if (h != nullptr) CloseHandle(h);
    return error == kOpened;
}

using OpenMutexTest = ostrel::test::PlatformTest;

TEST_F(OpenMutexTest, FindsNoMutexOfANameNobodyHoldsAndCreatesNone) {
    const std::string name = Name("none");
    const struct {
        std::string name;
        DWORD error;
    } cases[] = {
        {name, kNotFound},
        {"Local\\" + name, kNotFound},
        {"Global\\" + name, kNotFound},
        {name + "\\sub", static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenError(c.name), c.error);
    }
    // The look created nothing: the name is new to its creator.
    EXPECT_TRUE(CreatesNew(name));
}

TEST_F(OpenMutexTest, OpensAMutexOfThisProcessAndKeepsItAlive) {
    const std::string name = Name("mine");
    const HANDLE created = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(created, nullptr);
    SetLastError(12345);
    const HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened, created);
    EXPECT_EQ(OpenError("Local\\" + name), kOpened);  // a plain name is in the session namespace
    EXPECT_EQ(OpenError(name + "-other"), kNotFound);

    EXPECT_EQ(CloseHandle(created), TRUE);
    EXPECT_EQ(OpenError(name), kOpened);  // `opened` holds it
    EXPECT_EQ(CloseHandle(opened), TRUE);
    EXPECT_EQ(OpenError(name), kNotFound);
}

TEST_F(OpenMutexTest, OpensAMutexOfAnotherProcessAndKeepsItAliveAfterIt) {
    const std::string name = Name("other");
    HANDLE opened = nullptr;
    {
        ChildProcess holder(HolderProgram(), {"mutex", name});
        ASSERT_EQ(holder.ReadLine(), "new");
        opened = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        ASSERT_NE(opened, nullptr);
        holder.CloseInput();
        EXPECT_EQ(holder.Wait(), 0);
    }
    // The holder closed its handle and ended; ours keeps the mutex, which
    // another process then finds existing.
    EXPECT_EQ(OpenError(name), kOpened);
    {
        ChildProcess other(HolderProgram(), {"mutex", name});
        EXPECT_EQ(other.ReadLine(), "exists");
        other.CloseInput();
        EXPECT_EQ(other.Wait(), 0);
    }
    EXPECT_EQ(CloseHandle(opened), TRUE);
    EXPECT_EQ(OpenError(name), kNotFound);
    EXPECT_TRUE(CreatesNew(name));
}

}  // namespace
