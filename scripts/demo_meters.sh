# The demo's meter list: three meters on the simulator's TCP line, each polling a dozen
# parameters. Sourced by the demo scripts; meter_list prints SET4TM.cfg in UTF-8 with LF.
# Uses SIM_PORT (the simulator's port), UA_ON (1: OPC UA on) and UA_PORT.
PARAMS=(1 2 13 14 15 20 21 22 28 32 61 62)
meter_list() {
  local names=(Feeder1 Feeder2 Boiler) rus=("Ввод 1" "Ввод 2" "Котельная") crc=(2 2 1) i p
  echo 3
  for i in 0 1 2; do
    # Name Port skorost Adress Password Kol_Params Ku Ki Kc Ci PeriodZasch parity DTR Timeout
    # A_PostSchetch RTS AutoOpenChan AutoCRC Persent TypeCRC ReadZachPar, then the poll list.
    printf '%s\n' "${names[$i]}" 127.0.0.1 9600 $((i + 1)) 000000 ${#PARAMS[@]} 1 1 1 1 0 None 0 100 \
      1250 0 1 0 0 "${crc[$i]}" 0 "${PARAMS[@]}"
  done
  for i in 0 1 2; do echo 0; done               # download_Profil_N_2
  for i in 0 1 2; do echo; done                 # telephone numbers
  for i in 0 1 2; do echo 0; done               # Zapret_Avto_Opros
  for i in 0 1 2; do echo; done                 # modem initialisation
  for i in 0 1 2; do echo "${rus[$i]}"; done    # Rus_Name
  for i in 0 1 2; do printf '1\n%s\n' "$SIM_PORT"; done  # RTU_TCP, PortTCP
  for i in 0 1 2; do echo 0; done               # Virtual_com
  for i in 0 1 2; do for p in "${PARAMS[@]}"; do echo 1; done; done  # poll periods
  echo 0                                        # transparent channels
  for i in 0 1 2; do printf '0\n0\n'; done      # history switches
  for i in 0 1 2; do echo 0; done               # tcp_client_mode_c
  for i in 0 1 2; do echo 0; done               # ignore_not_answer
  printf '%s\n' "$UA_ON" 0 0 "$UA_PORT" '' '' 0 0  # OPC UA: on when the library is built
  printf '%s\n' 10 1 3 0 0.0423726851851852 0 0 0 0  # copies of nine settings
}
