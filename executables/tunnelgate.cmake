# tunnelgate: the management-VPN event service, on the coroutine bridge.
velmora_program(tunnelgate tunnelgate.cpp)
target_link_libraries(tunnelgate PRIVATE velmora_coro)

# Optional: link the runtime the way Debian links its own interpreter
# executable. The service spends nearly all its time in the interpreter (event
# loop, database driver, logging); Debian's libpython is position-independent
# code, and the non-PIC static archive runs the same work with about 10% fewer
# instructions (measured with callgrind on 2000 events). The price is a
# non-PIE executable (no address randomisation of its image), so it is off by
# default. With it: the whole archive, its symbols exported for the runtime's
# extension modules, and the shared library dropped as no longer needed.
option(VELMORA_TUNNELGATE_STATIC_RUNTIME "Link tunnelgate with the static, non-PIC runtime archive (non-PIE)" OFF)
if(VELMORA_TUNNELGATE_STATIC_RUNTIME)
  find_file(VELMORA_LIBPYTHON_ARCHIVE libpython3.11.a
            PATHS /usr/lib/python3.11/config-3.11-x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
  target_link_options(tunnelgate PRIVATE -no-pie LINKER:--as-needed LINKER:--export-dynamic)
  target_link_libraries(tunnelgate PRIVATE
    -Wl,--whole-archive ${VELMORA_LIBPYTHON_ARCHIVE} -Wl,--no-whole-archive -lexpat -lz -ldl -lm)
endif()
