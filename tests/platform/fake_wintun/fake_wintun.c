/* A stand-in for wintun.dll under wine: one in-memory ring of received packets with a real read-wait event,
 * a log of sent packets, counters, switches that make its calls fail, and the logger it was given. Built twice:
 * complete, and with FAKE_WINTUN_PARTIAL, missing WintunSendPacket. */
#include <windows.h>
#include <ifdef.h>

#include <string.h>

#include "fake_wintun_hooks.h"

#define EXPORT __declspec(dllexport)
/* Size of the received ring, of the sent ring and of the handed_out table alike. */
#define SLOTS 64
#define MAX_PACKET 2048

typedef struct Slot {
  DWORD size;
  BYTE bytes[MAX_PACKET];
} Slot;

/* Guards both rings, handed_out and pending_send. The adapter and session counters are changed
   outside it, with interlocked calls. */
static CRITICAL_SECTION lock;
static HANDLE read_wait;
static DWORD failures;
static FakeWintunCounters stats;
static Slot received[SLOTS]; /* ring of packets waiting to be read */
/* Head is the oldest packet and head + count, modulo SLOTS, the next free slot: head 62 with 5
   waiting puts the next packet in slot 3. The sent ring works the same way. */
static int received_head, received_count;
static Slot sent[SLOTS];
static int sent_head, sent_count;
static Slot pending_send; /* allocated, not yet sent */
static BYTE* handed_out[SLOTS]; /* received packets not yet released */
/* Only their addresses matter: they serve as the non-null adapter and session handles, the same
   one for each caller. */
static int adapter_token, session_token;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&lock);
    /* Auto-reset and not signalled at first: a set event releases one wait, and the reader must
       then drain the ring until it is told there are no more items. */
    read_wait = CreateEventW(NULL, FALSE, FALSE, NULL);
  } else if (reason == DLL_PROCESS_DETACH) {
    CloseHandle(read_wait);
    DeleteCriticalSection(&lock);
  }
  return TRUE;
}

/* Like the real library, the fake tells through the logger why a call failed. */
static volatile FakeWintunLoggerFn logger;

EXPORT void WINAPI WintunSetLogger(FakeWintunLoggerFn callback) { logger = callback; }

EXPORT void WINAPI FakeWintunLog(int level, const WCHAR* message) {
  /* Read once, so that a logger changed by another thread between the test and the call cannot
     turn into a null call. */
  const FakeWintunLoggerFn current = logger;
  if (current)
    current(level, 0, message);
}

EXPORT void WINAPI FakeWintunReset(DWORD fail) {
  EnterCriticalSection(&lock);
  failures = fail;
  memset(&stats, 0, sizeof stats);
  /* Emptying the rings takes only the indices; the old bytes stay in the slots until they are
     overwritten. */
  received_head = received_count = sent_head = sent_count = 0;
  LeaveCriticalSection(&lock);
  if ((fail & FAKE_WINTUN_END_OF_FILE) && !(fail & FAKE_WINTUN_NO_WAKE))
    SetEvent(read_wait);
}

EXPORT void WINAPI FakeWintunPush(const BYTE* packet, DWORD size) {
  EnterCriticalSection(&lock);
  /* A packet over 2048 bytes, or one that finds 64 already waiting, is dropped without a sign to
     the caller, but the event is still set. */
  if (received_count < SLOTS && size <= MAX_PACKET) {
    Slot* slot = &received[(received_head + received_count) % SLOTS];
    slot->size = size;
    memcpy(slot->bytes, packet, size);
    ++received_count;
    stats.empty_receives = 0;
  }
  LeaveCriticalSection(&lock);
  SetEvent(read_wait);
}

EXPORT DWORD WINAPI FakeWintunTakeSent(BYTE* out, DWORD capacity) {
  DWORD size = 0;
  EnterCriticalSection(&lock);
  if (sent_count > 0) {
    Slot* slot = &sent[sent_head];
    /* A packet longer than `capacity` is cut to fit and still leaves the log, so its tail cannot
       be fetched by a second call. */
    size = slot->size < capacity ? slot->size : capacity;
    memcpy(out, slot->bytes, size);
    sent_head = (sent_head + 1) % SLOTS;
    --sent_count;
  }
  LeaveCriticalSection(&lock);
  return size;
}

EXPORT void WINAPI FakeWintunStats(FakeWintunCounters* out) {
  EnterCriticalSection(&lock);
  *out = stats;
  LeaveCriticalSection(&lock);
}

EXPORT void* WINAPI WintunCreateAdapter(const WCHAR* name, const WCHAR* tunnel_type, const GUID* guid) {
  (void)name;
  (void)guid;
  if (failures & FAKE_WINTUN_FAIL_CREATE) {
    FakeWintunLog(2, L"Failed to create adapter: the driver could not be installed");
    /* Set after the log call, since the test's logger runs in between and could change the
       thread's last error. */
    SetLastError(ERROR_ALREADY_EXISTS);
    return NULL;
  }
  InterlockedIncrement(&stats.adapters_created);
  /* The limit of 32 counts the terminator, so a longer tunnel type is cut to 31 characters. */
  lstrcpynW(stats.last_tunnel_type, tunnel_type, 32);
  return &adapter_token;
}

EXPORT void* WINAPI WintunOpenAdapter(const WCHAR* name) {
  (void)name;
  if (failures & FAKE_WINTUN_FAIL_OPEN) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
  }
  InterlockedIncrement(&stats.adapters_opened);
  return &adapter_token;
}

EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  (void)adapter;
  InterlockedIncrement(&stats.adapters_closed);
}

EXPORT void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  (void)adapter;
  luid->Value = 0;
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion(void) { return 0x000E0000; }

EXPORT BOOL WINAPI WintunDeleteDriver(void) { return TRUE; }

EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  (void)adapter;
  if (failures & FAKE_WINTUN_FAIL_SESSION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  InterlockedIncrement(&stats.sessions_started);
  stats.last_capacity = capacity;
  return &session_token;
}

EXPORT void WINAPI WintunEndSession(void* session) {
  (void)session;
  InterlockedIncrement(&stats.sessions_ended);
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  (void)session;
  return read_wait;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  (void)session;
  BYTE* packet = NULL;
  /* Tested before the ring: packets still waiting are not delivered once the adapter is gone, and
     the call does not count as an empty receive. */
  if (failures & FAKE_WINTUN_END_OF_FILE) {
    SetLastError(ERROR_HANDLE_EOF);
    return NULL;
  }
  EnterCriticalSection(&lock);
  /* With 64 packets out and unreleased, the call answers as if the ring were empty, which keeps a
     reader within the size of handed_out. */
  if (received_count > 0 && stats.packets_outstanding < SLOTS) {
    Slot* slot = &received[received_head];
    /* A heap block of its own lets the ring slot be reused while the caller still holds the
       packet. An empty packet gets one byte. */
    packet = (BYTE*)HeapAlloc(GetProcessHeap(), 0, slot->size ? slot->size : 1);
    memcpy(packet, slot->bytes, slot->size);
    *size = slot->size;
    received_head = (received_head + 1) % SLOTS;
    --received_count;
    for (int i = 0; i < SLOTS; ++i) {
      if (handed_out[i] == NULL) {
        handed_out[i] = packet;
        break;
      }
    }
    ++stats.packets_outstanding;
  } else {
    ++stats.empty_receives;
  }
  LeaveCriticalSection(&lock);
  /* Set after the lock is left, so this is the last error the caller sees. */
  if (packet == NULL)
    SetLastError(ERROR_NO_MORE_ITEMS);
  return packet;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  (void)session;
  EnterCriticalSection(&lock);
  for (int i = 0; i < SLOTS; ++i) {
    /* Only a pointer found in the table is freed and counted down; an unknown one changes nothing. */
    if (handed_out[i] == packet) {
      handed_out[i] = NULL;
      --stats.packets_outstanding;
      HeapFree(GetProcessHeap(), 0, (void*)packet);
      break;
    }
  }
  LeaveCriticalSection(&lock);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  (void)session;
  /* Refused before the lock is taken, so a failed allocation needs no matching send. */
  if ((failures & FAKE_WINTUN_FAIL_ALLOCATE) || size > MAX_PACKET) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  /* A critical section belongs to the thread that entered it, so the same thread must make the
     send call; until then other threads block in push, receive, release and the statistics. */
  EnterCriticalSection(&lock);
  pending_send.size = size;
  return pending_send.bytes; /* the lock is held until WintunSendPacket */
}

#ifndef FAKE_WINTUN_PARTIAL
EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  (void)session;
  (void)packet;
  /* With 64 packets unread in the log the new one is dropped, but the lock is released all the
     same. */
  if (sent_count < SLOTS) {
    sent[(sent_head + sent_count) % SLOTS] = pending_send;
    ++sent_count;
  }
  LeaveCriticalSection(&lock);
}
#endif
