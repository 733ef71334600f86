// A messaging library whose entries only record how they were called, built in variants: one
// without closeSkelm (SKELM_STUB_NO_CLOSE) and one whose initializeSkelm refuses
// (SKELM_STUB_REFUSE). The test reaches the records through the skelmStub* exports.
#include <cstring>
#include <string>

#include "messaging/SkelmApi.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_initializeCalls = 0;
int g_closeCalls = 0;
int g_sendCalls = 0;
std::string g_client;
SkelmReceiveCallback g_receive = nullptr;
// The last record sent, field by field; "<null>" for a null text.
std::string g_sent[4];
int g_sentFlag = -1;

std::string Copy(const char* text) { return text != nullptr ? text : "<null>"; }
}  // namespace

STUB_EXPORT int initializeSkelm(SkelmLogCallback, const char* client,
                                SkelmReceiveCallback receive) {
  ++g_initializeCalls;
  g_client = Copy(client);
#ifdef SKELM_STUB_REFUSE
  (void)receive;
  return 7;
#else
  g_receive = receive;
  return 0;
#endif
}

#ifndef SKELM_STUB_NO_CLOSE
STUB_EXPORT void closeSkelm(void) {
  ++g_closeCalls;
  g_receive = nullptr;
}
#endif

STUB_EXPORT void sendMessage(const SkelmMessage* message) {
  ++g_sendCalls;
  g_sent[0] = Copy(message->name);
  g_sent[1] = Copy(message->data);
  g_sent[2] = Copy(message->target);
  g_sent[3] = Copy(message->extra);
  g_sentFlag = message->flag;
}

// Calls the registered callback on the caller's thread; false when none is registered.
STUB_EXPORT bool skelmStubDeliver(const char* name, const char* data) {
  if (g_receive == nullptr) return false;
  SkelmMessage message{name, data, nullptr, nullptr, 0};
  g_receive(&message);
  return true;
}

STUB_EXPORT void skelmStubCounts(int* initializeCalls, int* closeCalls, int* sendCalls) {
  *initializeCalls = g_initializeCalls;
  *closeCalls = g_closeCalls;
  *sendCalls = g_sendCalls;
}

STUB_EXPORT const char* skelmStubClient() { return g_client.c_str(); }
STUB_EXPORT const char* skelmStubSent(int field) { return g_sent[field].c_str(); }
STUB_EXPORT int skelmStubSentFlag() { return g_sentFlag; }
