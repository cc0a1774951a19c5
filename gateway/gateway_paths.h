#pragma once

namespace veltraxon::gateway {

// Every file of the gateway lives at a fixed path relative to its working directory.
inline constexpr char kConfigDir[] = "gateway/config";
inline constexpr char kGatewayConfigPath[] = "gateway/config/gateway.yaml";
inline constexpr char kDefaultCredentialsPath[] = "gateway/config/relay_credentials.yaml";
inline constexpr char kWardFilePath[] = "gateway/config/fleet_state.yaml";
inline constexpr char kFleetZonesDbPath[] = "gateway/config/fleet_zones.db";
inline constexpr char kFleetMissionsDbPath[] = "gateway/config/fleet_missions.db";
inline constexpr char kDefaultHeraldMappingDir[] = "gateway/config/herald_mappings";

}  // namespace veltraxon::gateway
