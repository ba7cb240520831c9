#include "daemon/daemon_main.hpp"

// The daemon takes no command-line options: everything it talks to has the product's defaults.
int main() { return qv::daemon::daemon_main(qv::daemon::DaemonConfig{}); }
