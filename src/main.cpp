// The railroad program: start-up, then nothing; the threads do the work.
#include "startup.hpp"

int main() { railroad::run(); }
