#include "configwriter/writer.h"
