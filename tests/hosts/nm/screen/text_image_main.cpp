// vd_text_image: the pixels the desktop layer draws for a text, as a binary
// PPM (P6) on standard output, so that a test can find the text on a
// screenshot (desktop_display.py, find_text).
//
//     vd_text_image <ink RRGGBB> <paper RRGGBB> <text>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui/gtk/desktop.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vd_text_image <ink RRGGBB> <paper RRGGBB> <text>\n");
        return 2;
    }
    const auto colour = [](const char* hex) { return static_cast<unsigned>(std::strtoul(hex, nullptr, 16)); };
    const plat::ui::desktop::TextImage image =
        plat::ui::desktop::DrawnText(argv[3], colour(argv[1]), colour(argv[2]));
    if (image.rgb.empty()) {
        std::fprintf(stderr, "vd_text_image: built without GTK\n");
        return 1;
    }
    std::printf("P6\n%d %d\n255\n", image.width, image.height);
    return std::fwrite(image.rgb.data(), 1, image.rgb.size(), stdout) == image.rgb.size() ? 0 : 1;
}
