/*
 * Holds the program's icon as an XPM picture in constant strings and turns it into a wxIcon on
 * request. The first string gives width, height, number of colours and characters per pixel; three
 * colour lines and 32 rows of 32 characters follow, so a change to the picture must keep these
 * counts in step.
 */
#include "AppIcon.h"

namespace {

// An upward arrow over a bar on a rounded blue square.
const char* const APP_ICON_XPM[] = {
    "32 32 3 1",
    ". c None",
    "b c #1F5FA8",
    "w c #FFFFFF",
    "................................",
    ".......bbbbbbbbbbbbbbbbbb.......",
    "....bbbbbbbbbbbbbbbbbbbbbbbb....",
    "...bbbbbbbbbbbbbbbbbbbbbbbbbb...",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "..bbbbbbbbbbbbbwwbbbbbbbbbbbbb..",
    ".bbbbbbbbbbbbbwwwwbbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbwwwwwwwwbbbbbbbbbbb.",
    ".bbbbbbbbbbwwwwwwwwwwbbbbbbbbbb.",
    ".bbbbbbbbbwwwwwwwwwwwwbbbbbbbbb.",
    ".bbbbbbbbwwwwwwwwwwwwwwbbbbbbbb.",
    ".bbbbbbbwwwwwwwwwwwwwwwwbbbbbbb.",
    ".bbbbbbwwwwwwwwwwwwwwwwwwbbbbbb.",
    ".bbbbbwwwwwwwwwwwwwwwwwwwwbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbwwwwwwbbbbbbbbbbbb.",
    ".bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.",
    ".bbbbbbbwwwwwwwwwwwwwwwwbbbbbbb.",
    "..bbbbbbwwwwwwwwwwwwwwwwbbbbbb..",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "...bbbbbbbbbbbbbbbbbbbbbbbbbb...",
    "....bbbbbbbbbbbbbbbbbbbbbbbb....",
    ".......bbbbbbbbbbbbbbbbbb.......",
    "................................"
};

}  // namespace

wxIcon appIcon() {
    // Each call builds an icon from the same array, so no image file has to be found at run time.
    return wxIcon(APP_ICON_XPM);
}
