#pragma once
// The thread messages the engine's threads exchange.
#include <cstdint>

inline constexpr uint32_t MsgNewConnection = 1026;       // wParam socket, lParam port word
inline constexpr uint32_t MsgReceiveThreadEnded = 1027;  // lParam the thread object
inline constexpr uint32_t MsgSendThreadEnded = 1028;     // wParam the worker's thread handle
inline constexpr uint32_t MsgSessionDone = 1029;         // to the session's own thread
inline constexpr uint32_t MsgPopThreadEnded = 1036;      // wParam the worker's thread handle
inline constexpr uint32_t MsgSmtpListenerControl = 1040; // wParam the waiting page's request
