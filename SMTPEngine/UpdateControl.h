#pragma once
// The update check and thread as the software update pages reach them.
#include "services/UpdateControl.h"

// The program's one object.
IUpdateControl& EngineUpdateControl();
