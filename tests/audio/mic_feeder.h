#pragma once

// The virtual-microphone feeder is part of the test support library.
#include "support/mic_feeder.h"
