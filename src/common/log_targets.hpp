#pragma once
// Every log target of both programs, each named once. QUORVANTELIS_LOG filters by them, and a target
// covers the targets below it ("quorvantelis_client=debug" covers "quorvantelis_client::multipath"), so
// their texts are what a player or a developer types.

#include <string_view>

namespace qv {

inline constexpr std::string_view kLogLogTarget = "quorvantelis_common::log";
inline constexpr std::string_view kTaskLogTarget = "quorvantelis_common::task";

inline constexpr std::string_view kDiscoveryLogTarget = "quorvantelis_client::discovery";
inline constexpr std::string_view kInterceptorLogTarget = "quorvantelis_client::interceptor";
// Wintun's own messages (Windows).
inline constexpr std::string_view kWintunLogTarget = "quorvantelis_client::interceptor::wintun";
inline constexpr std::string_view kMultipathLogTarget = "quorvantelis_client::multipath";
inline constexpr std::string_view kPolicyLogTarget = "quorvantelis_client::policy";

inline constexpr std::string_view kServerTarget = "quorvantelis_smartdns::server";

// The daemon's own lines, also those of the steps it takes through the platform layer (the pipe) and
// through SmartDNS (the adapters' DNS settings).
inline constexpr std::string_view kDaemonTarget = "quorvantelis_daemon";

inline constexpr std::string_view kDesktopLogTarget = "quorvantelis_desktop";
inline constexpr std::string_view kScannerLogTarget = "quorvantelis_desktop::scanner";
// The interface window, the browser and the daemon's elevated start.
inline constexpr std::string_view kWinUiLogTarget = "quorvantelis_desktop::win_ui::sys";

}  // namespace qv
