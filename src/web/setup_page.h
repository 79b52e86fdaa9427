// The setup page: one self-contained French HTML document (style and script inline, no external
// resource), served for every path but the API's. Built from src/web/setup_page.html.
#pragma once

#include <string_view>

namespace korvane {

// The page's bytes, UTF-8; a constant of the program.
extern const std::string_view setupPage;

}  // namespace korvane
