// MicFeeder is built into the test support library (support/mic_feeder.cpp),
// which every test links; this file only keeps build lists that still name it
// working.
#include "support/mic_feeder.h"
