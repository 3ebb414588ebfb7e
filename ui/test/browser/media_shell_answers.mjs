// Answers of the fake shell for the peer connection layer: the local interfaces'
// STUN servers and the media diagnostics question (the real shell answers false).
export function MEDIA_SHELL_ANSWERS({ interfaces = [], diagnostics = false } = {}) {
  return {
    get_interface_stun_servers: { result: interfaces },
    media_diagnostics_enabled: { result: diagnostics },
    write_media_diagnostics: { result: null },
  };
}
