// Roles and users of the web call browser. The types live with the index,
// which stores them; this is where the web side takes them from.
#pragma once

#include "index/Users.h"
