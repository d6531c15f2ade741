#pragma once
// The dashboard's page: dashboard.html beside this header, compiled into the program
// (cmake/embed.cmake) so that it needs no file at run time and fetches nothing.
#include <string_view>

namespace quillmoth::app {

std::string_view DashboardPage();

}  // namespace quillmoth::app
