#pragma once
// The dashboard's page: dashboard.html beside this header, compiled into the program
// (cmake/embed.cmake) so that it needs no file at run time and fetches nothing.
#include <string_view>

namespace quillmoth::app {

std::string_view DashboardPage();
// The Requests view (requests_view.html): its style, markup and script, placed at the
// end of the page's body.
std::string_view RequestsView();

}  // namespace quillmoth::app
