# The libFuzzer targets built by fuzz/ with clang-16: one per fuzz/fuzz_<name>.cpp. The
# main build runs each as a CTest test labelled "fuzz" (fuzz/run-target): its committed
# seeds once each, then fuzzing for a fixed time, from the fuzz build's folder.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
set(PEXOLAN_FUZZ_TARGETS "")
foreach(source IN LISTS fuzz_sources)
  get_filename_component(name ${source} NAME_WE)
  list(APPEND PEXOLAN_FUZZ_TARGETS ${name})
endforeach()
set(PEXOLAN_FUZZ_SECONDS 15)
# The readers of the LAN, vault, WebRTC and tunnel subsystems run for less each, so that the
# whole "fuzz" label stays within a few minutes on two cores. Longer runs are local:
# scripts/fuzz-merge keeps what they find in fuzz/corpus/.
set(PEXOLAN_FUZZ_SHORT_SECONDS 10)
set(PEXOLAN_FUZZ_SHORT_TARGETS
  fuzz_lan_room_frame fuzz_lan_websocket fuzz_lan_announcement fuzz_stun_request fuzz_upnp_discovery fuzz_upnp_soap_reply
  fuzz_room_invitation fuzz_vault_records fuzz_password_share fuzz_rtp_rtcp fuzz_remote_sdp
  fuzz_audio_config fuzz_capture_packet fuzz_proc_readers
  fuzz_tunnel_packet fuzz_peer_payload fuzz_tunnel_session fuzz_tunnel_frame fuzz_tunnel_signal
  fuzz_cursor_image fuzz_service_pipe_request fuzz_pointer_records fuzz_raw_mouse_record
  fuzz_firewall_query_output fuzz_updater_records fuzz_update_request
  fuzz_update_signature
  fuzz_download_headers fuzz_file_name fuzz_chat_sources_file fuzz_clipboard_gif fuzz_image_data
  fuzz_preview_signature fuzz_gif_source fuzz_direct_file_offer fuzz_shell_page_frame)

# pexolan_fuzz_seconds(<target> <out variable>): the target's time budget.
function(pexolan_fuzz_seconds target out)
  if(target IN_LIST PEXOLAN_FUZZ_SHORT_TARGETS)
    set(${out} ${PEXOLAN_FUZZ_SHORT_SECONDS} PARENT_SCOPE)
  else()
    set(${out} ${PEXOLAN_FUZZ_SECONDS} PARENT_SCOPE)
  endif()
endfunction()
