/* The test side of the fake wintun.dll: what it counts and how a test drives it. The library exports
 * FakeWintunReset, FakeWintunPush, FakeWintunTakeSent, FakeWintunStats and FakeWintunLog beside the fourteen
 * Wintun calls. */
#pragma once

#include <windows.h>

#define FAKE_WINTUN_FAIL_CREATE 0x1
#define FAKE_WINTUN_FAIL_OPEN 0x2
#define FAKE_WINTUN_FAIL_SESSION 0x4
#define FAKE_WINTUN_FAIL_ALLOCATE 0x8
/* The adapter goes away: every receive fails with ERROR_HANDLE_EOF, and a reader waiting for packets is
 * woken to see it. */
#define FAKE_WINTUN_END_OF_FILE 0x10
/* With FAKE_WINTUN_END_OF_FILE: the waiting reader is not woken, as a driver that only fails the next
 * receive would do. */
#define FAKE_WINTUN_NO_WAKE 0x20

typedef struct FakeWintunCounters {
  LONG adapters_created;
  LONG adapters_opened;
  LONG adapters_closed;
  LONG sessions_started;
  LONG sessions_ended;
  LONG empty_receives; /* ERROR_NO_MORE_ITEMS answers since the last push */
  LONG packets_outstanding; /* received and not yet released */
  DWORD last_capacity;
  WCHAR last_tunnel_type[32];
} FakeWintunCounters;

typedef void(WINAPI* FakeWintunResetFn)(DWORD failures);
typedef void(WINAPI* FakeWintunPushFn)(const BYTE* packet, DWORD size);
typedef DWORD(WINAPI* FakeWintunTakeSentFn)(BYTE* out, DWORD capacity); /* 0: nothing sent */
typedef void(WINAPI* FakeWintunStatsFn)(FakeWintunCounters* out);
/* Hands `message` to the logger given to WintunSetLogger, if any, at Wintun's `level` (0, 1, 2). */
typedef void(WINAPI* FakeWintunLogFn)(int level, const WCHAR* message);
typedef void(CALLBACK* FakeWintunLoggerFn)(int level, DWORD64 timestamp, const WCHAR* message);
