// The functions the program exports for plug-in libraries loaded into its
// process. They are plain C functions, exported by name only (ELF has no
// ordinals); "wide" text is UTF-16 in char16_t, NUL-terminated.
//
//   VanqAllocWchar(n)            memory for n wide characters from malloc
//                                (the plug-in frees it with free); NULL for
//                                a negative n or one whose size overflows
//   VanqDirLookup(name, unused, buffer, length)
//                                0: the folder's path copied into buffer
//                                (length in characters, terminator
//                                included); 1: NULL name or buffer, a
//                                length of 0 or less (nothing written), an
//                                unknown folder, no service yet, or a path
//                                that does not fit (buffer left empty)
//   VanqLog(level, text)         a log line: level 1 the access log, every
//                                other level the system log
//   VanqGetServerParam, VanqReadProfile, VanqSendMsgToService,
//   VanqSendMsgToUI(a, b, c), VanqWriteProfile
//                                answer 0 and do nothing
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define VANQ_API __attribute__((visibility("default")))

VANQ_API char16_t* VanqAllocWchar(int n);
VANQ_API int VanqDirLookup(const char16_t* name, int unused, char16_t* buffer, int length);
VANQ_API int VanqGetServerParam(void);
VANQ_API void VanqLog(int level, const char16_t* text);
VANQ_API int VanqReadProfile(void);
VANQ_API int VanqSendMsgToService(void);
VANQ_API int VanqSendMsgToUI(const char16_t* a, const char16_t* b, const char16_t* c);
VANQ_API int VanqWriteProfile(void);

#ifdef __cplusplus
}
#endif
