// varnex: the viewer. It takes no arguments; whatever follows the program name is ignored.
#include "app/run.h"

int main(int, char** argv) { return VarnexMain(argv[0]); }
