// The UI layer in one include.
#pragma once

#include "soui/app.h"
#include "soui/controls.h"
#include "soui/dialogs.h"
#include "soui/dragloop.h"
#include "soui/event.h"
#include "soui/hostwnd.h"
#include "soui/msgloop.h"
#include "soui/render.h"
#include "soui/types.h"
#include "soui/video.h"
#include "soui/window.h"
