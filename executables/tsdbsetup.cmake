# tsdbsetup: provisions the metrics database (see tsdbsetup.cpp).
velmora_program(tsdbsetup tsdbsetup.cpp)
target_link_libraries(tsdbsetup PRIVATE velmora_influx)
