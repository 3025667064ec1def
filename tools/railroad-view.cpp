// railroad-view [--speed F] [--exit-at-end]: draws the line live in the
// terminal from the table on standard input.
#include "view/app.hpp"

int main(int argc, char** argv) { return railroad::view::run(argc, argv); }
