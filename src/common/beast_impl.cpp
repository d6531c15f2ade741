// The compiled parts of Beast, built once (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
