# The preview panel: real cancellation, and snapshots of every kind of file it shows.
if(SV_BUILD_UI AND TARGET skyvane-quicklook)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  sv_test(sv_programs_quicklook_panel_test SOURCES quicklook_panel_test.cpp LIBS sv_quicklook_panel Qt6::Test
          ENV QT_QPA_PLATFORM=offscreen)
  target_compile_definitions(sv_programs_quicklook_panel_test PRIVATE
    SV_DECODER_PATH="$<TARGET_FILE:skyvane-decode>")
  add_dependencies(sv_programs_quicklook_panel_test skyvane-decode)

  # The window and its decoder: strace of the real pair, a fake decoder's faults, hostile files.
  sv_test(sv_programs_quicklook_decoder_test SOURCES quicklook_decoder_test.cpp
          LIBS sv_preview ZLIB::ZLIB PkgConfig::LZ4 PkgConfig::ZSTD ENV QT_QPA_PLATFORM=offscreen)
  target_compile_definitions(sv_programs_quicklook_decoder_test PRIVATE
    SV_DECODER_PATH="$<TARGET_FILE:skyvane-decode>"
    SV_FAKE_DECODER="$<TARGET_FILE:sv_fake_decoder>"
    SV_QUICKLOOK_PATH="$<TARGET_FILE:skyvane-quicklook>")
  add_dependencies(sv_programs_quicklook_decoder_test skyvane-decode sv_fake_decoder skyvane-quicklook)

  set(snapshots ${CMAKE_CURRENT_BINARY_DIR}/quicklook)
  file(MAKE_DIRECTORY ${snapshots})
  # Made here: a sequence whose header line lacks its closing quote, and a text file.
  file(WRITE ${snapshots}/broken.seq "#Siril sequence file\nS 'light_ 1 2 2 5 -1 4\nI 1 1\n")
  file(WRITE ${snapshots}/notes.fits "Observing notes, not an image.\n")

  function(sv_quicklook_snapshot name input expectExit)
    add_test(NAME quicklook_snapshot_${name}
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:skyvane-quicklook> -DINPUT=${input}
                     -DOUTPUT=${snapshots}/${name}.png -DEXPECT_EXIT=${expectExit}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/quicklook_snapshot.cmake)
    set_tests_properties(quicklook_snapshot_${name} PROPERTIES
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${SV_TEST_CONFIG_HOME};XDG_CACHE_HOME=${SV_TEST_CACHE_HOME}"
                         SKIP_REGULAR_EXPRESSION "SKIPPED:")
  endfunction()

  sv_quicklook_snapshot(fits ${SV_SHARED_SAMPLES}/fits/siril132_qhy268m_mono_u16_funpacked.fit 0)
  sv_quicklook_snapshot(xisf ${SV_SHARED_SAMPLES}/xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf 0)
  sv_quicklook_snapshot(bayer ${SV_SHARED_SAMPLES}/fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit 0)
  sv_quicklook_snapshot(xpsm ${SV_SHARED_SAMPLES}/xpsm/pi192_RGB-Workflow.xpsm 0)
  sv_quicklook_snapshot(seq ${SV_SHARED_SAMPLES}/seq/siril-1.0.6-r_light_.seq 0)
  sv_quicklook_snapshot(broken_seq ${snapshots}/broken.seq 0)
  sv_quicklook_snapshot(not_an_image ${snapshots}/notes.fits 1)
endif()
