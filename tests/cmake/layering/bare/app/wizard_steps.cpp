#include "context/app.h"

#include "wizard.h"
