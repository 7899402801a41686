#pragma once
// Every message class of the service library.
#include "chat_nodes.h"
#include "courseware_nodes.h"
#include "device_nodes.h"
#include "handshake_nodes.h"
#include "lesson_list_nodes.h"
#include "lesson_state_nodes.h"
#include "reply_parsers.h"
#include "update_info_node.h"
#include "webrtc_nodes.h"
#include "whiteboard_data_action.h"
