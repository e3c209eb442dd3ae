// Asio and Beast in their separate-compilation mode: the parts of both
// that are not templates compile here, once, instead of in every file
// that includes them (the target ostrel_beast gives those files the
// defines that say so).
#include <utility>  // before Boost, for the mingw-w64 build

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#ifdef OSTREL_SERVE_TLS
#include <boost/asio/ssl/impl/src.hpp>
#endif
