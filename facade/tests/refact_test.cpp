#include "refbox_fixture.h"
