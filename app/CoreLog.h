#pragma once

// One log line of the application core through the program-wide callback: module "YRTB", the
// class or group as tag, text2 as the line's context column.
void CoreLog(const char* tag, int level, const char* text2, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
