// Boost.JSON and Boost.URL compiled into the program where no built library of them exists
// (the Windows build); elsewhere the system's libraries are linked instead.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
