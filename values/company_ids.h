#pragma once
// Ids of the builtin companies: their positions in every program's company array. Ids 0 to 8 are the same in both
// builds; the window companies exist only in the windowed build, which moves the later ids up by four.
#include <cstdint>

#ifndef KAROVEL_WINDOWED
#error "KAROVEL_WINDOWED must be defined by the build (0 console, 1 windowed)"
#endif

constexpr bool WINDOWED_BUILD = KAROVEL_WINDOWED != 0;

constexpr uint16_t ANY_TYPE_ID = 0;
constexpr uint16_t YES_NO_ID = 1;
constexpr uint16_t STRING_ID = 2;
constexpr uint16_t WHOLE_NUMBER_ID = 3;
constexpr uint16_t REAL_NUMBER_ID = 4;
constexpr uint16_t LIST_ID = 5;
constexpr uint16_t DICTIONARY_ID = 6;
constexpr uint16_t FILE_ID = 7;
constexpr uint16_t WORKER_ID = 8;
constexpr uint16_t WINDOW_ID = 9;          // windowed build only
constexpr uint16_t SCREEN_WINDOW_ID = 10;  // windowed build only
constexpr uint16_t BUTTON_ID = 11;         // windowed build only
constexpr uint16_t INPUT_BOX_ID = 12;      // windowed build only
constexpr uint16_t NET_CLIENT_ID = WINDOWED_BUILD ? 13 : 9;
constexpr uint16_t GLOBAL_STORE_ID = WINDOWED_BUILD ? 14 : 10;
constexpr uint16_t PROGRAM_ID = WINDOWED_BUILD ? 15 : 11;
constexpr int32_t BUILTIN_COMPANY_COUNT = WINDOWED_BUILD ? 16 : 12;
constexpr int32_t BUILTIN_WORKER_COUNT = WINDOWED_BUILD ? 105 : 95;  // slots 1 .. count
