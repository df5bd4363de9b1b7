# tunnelgate: the management-VPN event service, on the coroutine bridge.
velmora_program(tunnelgate tunnelgate.cpp)
target_link_libraries(tunnelgate PRIVATE velmora_coro)
