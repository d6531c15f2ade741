// The compiled parts of Asio's TLS support, built once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
