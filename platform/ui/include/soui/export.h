// The layer is one shared library (libsuite_ui.so) so that every part of a
// process (the program, the SDK library, the media engine) shares one window
// table, one set of thread queues and one application object. The suite
// builds with hidden visibility: what the layer offers carries this mark.
#pragma once

#define SOUI_API __attribute__((visibility("default")))
