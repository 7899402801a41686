#include "engine.h"
std::unique_ptr<browser_internal::Engine> browser_internal::MakeChromiumEngine() { return nullptr; }
