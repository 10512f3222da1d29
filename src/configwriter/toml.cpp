// toml++'s parser, compiled once for the whole program rather than in every
// file that reads TOML: the parser is most of what those files cost to build.
#define TOML_IMPLEMENTATION 1
#include "configwriter/toml.h"
