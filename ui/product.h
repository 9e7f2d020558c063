#pragma once
// Addresses of the product that the command line, the alerts and the share cards show.

namespace mk {

// The product's web site; the hub's troubleshooting link is built on it.
inline constexpr const char* kProductSiteURL = "https://marrowkite.quorvex.com";

// The troubleshooting and agent guide: last line of the usage text, the Help line of the status report and
// the lead-in of the troubleshooting text.
inline constexpr const char* kTroubleshootingGuideURL = "https://marrowkite.quorvex.com/troubleshooting";

// The Tailscale admin console's DNS page, where HTTPS certificates are switched on.
inline constexpr const char* kTailscaleAdminConsoleDNS = "https://login.tailscale.com/admin/dns";

}  // namespace mk
