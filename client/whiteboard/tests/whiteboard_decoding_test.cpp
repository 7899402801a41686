#include "data_manager_fixture.h"
