#!/usr/bin/env bash
# Builds Kestrum with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then again optimised (RelWithDebInfo, no sanitizers), then builds the thread-heavy test
# programs with ThreadSanitizer and runs them, then the damage and crash trials.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
jobs="$(nproc)"

cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON >/dev/null
cmake --build build-san
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp
ctest --test-dir build-san --output-on-failure -j "$jobs" --timeout 300

# The optimised build without sanitizers runs every test once: faults that only
# the optimiser brings out (a recursion turned into a loop, an unset value).
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-rel
ctest --test-dir build-rel --output-on-failure -j "$jobs" --timeout 300

# Any race TSan reports fails its test.
tsan_programs=(
  spine_tests
  mover_tests
  spine_program_tests
  footing_tests
  windows_tests
  hostio_encrypt_tests
  hostio_voltrack_tests
  hostio_evscript_tests
  hostio_winreg_tests
  almo_tests
  devices_tests
  devstage_tests
  arcwriter_tests
  arcreader_tests
  exec_tests
  windisk_pcvloc_tests
  windisk_pcvtloc_tests
  windisk_vlocdump_tests
  windisk_livetree_tests
  runmode_tests
  host_e2e_tests
  host_sysstate_e2e_tests
  xsv_tests
  xrs_tests
  host_restmode_e2e_tests
  host_xdu_e2e_tests
  xrv_tests
  kyx_tests
  xac_tests
  host_xac_e2e_tests
  spine_scsi_thread_tests
  xtg_tests
  host_server_e2e_tests
  devices_tgtd_tests
  beaconcm_tests
  beaconcm_log_thread_tests
  steward_tests
  windows_kept_tests
  courier_frame_tests
  courier_privacy_tests
  courier_handler_tests
  host_tapedmg_e2e_tests
  beacon_tests
  beacon_loader_tests
  beacon_name_tests
  beacon_at_tests
  courier_file_tests
  windows_ui_tests
  windows_text_tests
  clientd_link_tests
  network_tests
  windisk_vrpro_tests
  # The Mac client connection against the simulated Mac client, and the simulator.
  hfsdisk_netmac_tests
  macclient_tests
  windisk_vrtrk_tests
  windows_nc_tests
  windows_mdi_tests
  windows_x11_tests
  host_client_name_tests
  windisk_upload_tests
  windows_menu_tests
  facade_tests
  facade_host_tests
  facade_input_tests
  facade_wind_tests
  facade_geom_tests
  facade_mdi_tests
  facade_controls_tests
  facade_menu_tests
  facade_frame_x11_tests
  windows_clipboard_tests
  # Scroll bars and the combo box.
  windows_scroll_tests
  windows_combo_tests
  # The edit control and the caret.
  windows_edit_tests
  # The clipboard object and the print job on its own thread.
  facade_clipprint_tests
  # Text fields and pop-up choices of the facade.
  facade_field_tests
  # Progress and status bars of the facade.
  facade_status_tests
  # Scroll-bar items and tabbed panes of the facade.
  facade_tabs_tests
  # Dividers, pictures, graphic items and size grips.
  facade_graphic_tests
  # One dialog of every field and small item, headless and on a private X server.
  facade_dialog_tests
  # Tool bars and column headers of the facade.
  facade_toolbar_tests
  # The scrolling view, the line list and the column markup.
  facade_slide_tests
  # The reference list over a data source, its columns and saved column state.
  facade_refbox_tests
  # Reference list drawing, batched updates and printing on the print thread.
  facade_refdraw_tests
  # List menus over a store and information windows.
  facade_infowin_tests
  # Drags and auto-scroll of the scrolling view; the reference list's interaction.
  facade_refact_tests
  # The log pane over a run log another thread writes.
  facade_logpane_tests
  # The keyed-store outline list, the simple sorted list and the hex view.
  facade_lists_tests
  # The date field's held arrow and the mouse tracker on the user-interface thread.
  facade_datefield_tests
  # Status displays over progress objects of execution threads.
  facade_status_display_tests
  facade_alert_tests
)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_TSAN=ON >/dev/null
cmake --build build-tsan --target "${tsan_programs[@]}"
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp
pattern="^($(IFS='|'; echo "${tsan_programs[*]}"))\\."
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -R "$pattern"

# Damaged copies of a plain and a compressed file set restored: damage must cost only
# the files it hits. Each trial runs the sanitized kestrum; KESTRUM_DAMAGE_TRIALS sets
# how many of each kind on each set (the program's own default is 200).
build-san/bin/damage_trials --trials "${KESTRUM_DAMAGE_TRIALS:-50}" --jobs "$jobs"

# Backups killed at random moments and before each call that changes the set's files, and
# stopped by a full disk, then restored: the latest snapshot must give the tree before or
# after the backup, whole. Transfers into a second set killed at random moments: it must
# verify, take the next transfer and restore. KESTRUM_CRASH_TRIALS sets the random kills
# of each (200 unless set).
build-san/bin/crash_trials --trials "${KESTRUM_CRASH_TRIALS:-200}" --jobs "$jobs"
