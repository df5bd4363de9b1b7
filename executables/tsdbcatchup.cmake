# tsdbcatchup: the backfill of the downsampled measurements; it shares the
# query client and the description rules of influx/ with tsdbsetup.
velmora_program(tsdbcatchup tsdbcatchup.cpp tsdbcatchup_duration.cpp)
target_link_libraries(tsdbcatchup PRIVATE velmora_influx)
