// Progress as a person reads it at a console: "[ 27%] Reading the disc
// image", one line per status, the percentages of a status rewriting that
// line in place where the console allows it (a console of known width, the
// line shorter than it). Output to a pipe or a file gets every line whole,
// one after another, as scripts read them. The setup at a terminal and the
// headless installer show their progress the same way.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// "[%3d%%] %s": the fraction times 100 plus 0.5, cut to a whole number
// (clamped to 0..100), and the text.
std::string progress_for_people(double fraction, std::string_view text);

// A progress text without its running count: a last " (...)" that holds a
// digit goes ("Compiling the game (45%)", "Unpacking the compiler (3 of 9
// files)" give "Compiling the game", "Unpacking the compiler").
std::string_view progress_status(std::string_view text);

// Columns a line of UTF-8 text takes (one per character).
size_t text_columns(std::string_view text);

class progress_lines {
public:
    // width: the console's columns; 0 when lines cannot be rewritten (a pipe,
    // a file, a console of unknown width).
    explicit progress_lines(int width = 0) : width_(width) {}
    void set_width(int width) { width_ = width; }
    // The bytes to write for one progress line (text already safe to show).
    std::string progress(double fraction, std::string_view text);
    // The bytes to write before any other output: the line end of a progress
    // line still open for rewriting, else nothing.
    std::string before_other();

private:
    int width_;
    bool open_ = false;          // the last progress line has no line end yet
    std::string status_;         // its status
    size_t columns_ = 0;         // its width on the screen
};
