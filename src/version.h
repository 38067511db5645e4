#pragma once

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "1.0.0"
#endif

#ifndef VANTOREL_COMMIT
#define VANTOREL_COMMIT "0000000"
#endif

// The version texts of the start-up line.
#define VANTOREL_APP_VERSION "2.5.4.745"
#define VANTOREL_ORVIK_VERSION_NUMBERS 2, 2, 1, 46
#define VANTOREL_LIBQUARN_VERSION "3.1.0.371"
