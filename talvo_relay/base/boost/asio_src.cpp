// Asio's compiled part, built once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every user).
#include <boost/asio/impl/src.hpp>
