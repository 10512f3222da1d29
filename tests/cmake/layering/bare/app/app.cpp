#include "app/app.h"

#include "wizard.h"
