#include "base/text.h"
#include "../ui/ui.h"
