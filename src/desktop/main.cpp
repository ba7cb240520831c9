// quorvantelis_desktop: the user's side of the system. It reads no command-line options.

#include "desktop/desktop_main.hpp"

int main() { return qv::desktop::desktop_main(); }
