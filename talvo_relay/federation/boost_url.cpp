// Boost.URL's compiled part, built once for the relay.
#include <boost/url/src.hpp>
