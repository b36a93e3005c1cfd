#include "core/polling/value_update.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace orv {

namespace {

constexpr double kSecond = 1.0 / 86400.0;

bool IsAveragedPower(int32_t p) { return p >= 682 && p <= 685; }

int DayOfMonth(TDateTime t) { return DecodeDateTime(t).day; }

class Update {
 public:
  Update(UpdateEnv& env, ThreadState& th, int32_t tekush)
      : env_(env), th_(th), w_(env.tables.store), copy_(th.Meter(tekush)), cat_(env.tables.catalogue.Get()) {}

  void Run(int32_t p, double valueNew) {
    const int32_t m = copy_.NomerPC;
    const bool ign = copy_.ignore_not_answer;
    const bool alarm = th_.Alarm;

    if (p > kParamsPerMeter - 1) {  // an absolute item
      if (!w_.Contains(p)) return;
      w_.SetValue(p, valueNew);
      w_.SetQuality(p, kQualityGood);
      return;
    }
    if (p < 0 || p >= kCatalogueSlots) return;
    const int32_t item = ItemNumbers::Meter(m, p);
    if (!w_.Contains(item)) return;
    const int typeAnswer = (*cat_)[p].TypeAnswer;
    // An entry of a group layout without links (the transformer ratio taken from the settings)
    // has nothing to fan out: its own value is stored.
    const auto& links = (*cat_)[p].SsilkiNaDrugie;
    const bool hasLinks = links[1] > 0 || links[2] > 0 || links[3] > 0 || links[4] > 0;
    const bool groupKind = Catalogue::IsGroupKind(typeAnswer) && hasLinks;

    const double oldValue = w_.Value(item);
    const int32_t oldQuality = w_.Quality(item);
    if (!groupKind) {
      if (p != 0 && ign && alarm) {
        // The last value stays and reads good, unless there never was one.
        if (oldQuality != kQualityNoValueYet) w_.SetQuality(item, kQualityGood);
      } else {
        w_.SetValue(item, valueNew);
      }
    }

    if (p == 0) {
      w_.SetQuality(item, kQualityGood);
      Changed(item, w_.Value(item) != oldValue);
      Push(item);
      ShowInGrid(m, p, typeAnswer);
      return;
    }

    SetQualityFromAlarm(item, alarm, ign);
    const bool changeKind = groupKind || typeAnswer == 7;
    Changed(item, !changeKind && (w_.Quality(item) != oldQuality || w_.Value(item) != oldValue));
    Push(item);

    if (groupKind) FanOut(m, p, alarm, ign);
    ShowInGrid(m, p, typeAnswer);
  }

 private:
  // The row of a single value takes the poll's marker and the status byte and bytes of the
  // answer it was decoded from. A value handed over outside the poll list (the link alarm, the
  // poll's start and end marks) comes from no one answer of this meter: its row at the top only
  // takes the marker. The values spread from a group answer show their answer without it.
  void ShowInGrid(int32_t m, int32_t p, int typeAnswer) {
    if (!env_.grid || typeAnswer == 2 || typeAnswer == 4 || typeAnswer == 5 || (*cat_)[p].Name.empty()) return;
    const int32_t place = th_.NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros;
    if (place > 0) env_.grid->Note(m, place, th_.FlagError, th_.sr);
    env_.grid->Mark(m, std::max(place, 0));
  }

  void SetQualityFromAlarm(int32_t item, bool alarm, bool ign) {
    if (!alarm) {
      w_.SetQuality(item, kQualityGood);
    } else if (!ign) {
      w_.SetQuality(item, kQualityNoAnswer);
    }
  }

  // Queues a change line for the reserve servers when main/reserve operation is on.
  void Changed(int32_t item, bool changed) {
    if (!changed || !env_.reserve.UseReserv()) return;
    const TIndent& d = w_.Indent(item);
    env_.reserve.QueueChangeLine(
        ReserveChangeLine(item, w_.Value(item), w_.Quality(item), d.Stamp_DateTime.load(), d.Name));
  }

  void Push(int32_t item) {
    if (!env_.ua.Active()) return;
    const TIndent& d = w_.Indent(item);
    if (w_.Quality(item) == kQualityGood) {
      env_.ua.PushValue(d, w_.Value(item));
    } else {
      env_.ua.PushBad(d);
    }
  }

  void FanOut(int32_t m, int32_t p, bool alarm, bool ign) {
    const Settings& st = env_.tables.settings;
    if (m < 1 || m >= static_cast<int32_t>(env_.tables.SET4TM_Array.size())) return;
    TSET4TM& global = env_.tables.SET4TM_Array[static_cast<size_t>(m)];
    const auto& links = (*cat_)[p].SsilkiNaDrugie;
    const int32_t n = std::min(global.Kol_Params, kMaxPollList);
    for (int32_t j = 1; j <= n; ++j) {
      const int32_t listed = std::as_const(global).Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
      for (size_t k = 1; k <= 4; ++k) {
        const int32_t L = links[k];
        if (L <= 0 || L >= kCatalogueSlots || L != listed) continue;
        const int32_t litem = ItemNumbers::Meter(m, L);
        if (!w_.Contains(litem)) continue;
        const double oldValue = w_.Value(litem);
        const int32_t oldQuality = w_.Quality(litem);
        const bool daily = IsDailyRegister(L) && st.Eday_opros_one_raz;
        if (daily ? !alarm : (!ign || !alarm)) w_.SetValue(litem, th_.E_peresch[k]);
        th_.TypParOproshen[static_cast<size_t>(L)] = true;
        SetQualityFromAlarm(litem, alarm, ign);
        const bool changed = w_.Quality(litem) != oldQuality || w_.Value(litem) != oldValue;
        Changed(litem, changed);
        Push(litem);

        if (daily && !alarm) {
          TEdayCapture& cap = global.Eday_before[static_cast<size_t>(L)];
          const TDateTime now = env_.clock.NowLocal();
          if (DayOfMonth(cap.CaptureTime) != DayOfMonth(now)) {
            cap.Value = th_.E_peresch[k];
            cap.CaptureTime = now;
            cap.CaptureFailed = 0;
            w_.SetStamp(litem, now);
            Changed(litem, changed);
          }
        }

        if (IsAveragedPower(p)) Average(litem, k, alarm);
        if (env_.grid) env_.grid->Note(m, j, th_.FlagError, th_.sr, true);
      }
    }
  }

  // Averaged power over the last interval from the difference of two energy counters.
  void Average(int32_t litem, size_t k, bool alarm) {
    const Settings& st = env_.tables.settings;
    if (alarm)
      for (size_t s = 1; s <= 4; ++s) copy_.E_z[s].Flag = false;
    TAveragingSlot& slot = copy_.E_z[k];
    const double counter = th_.E_peresch1000[k];
    int32_t q = (slot.Counter < 0.0001 || !slot.Flag) ? kQualityNoAnswer : kQualityGood;
    if (slot.Counter > counter) {  // the counter went back
      q = kQualityNoAnswer;
      slot.Flag = false;
    }
    if (st.Time_Integr_PQ_avg != 0 && !alarm) {
      double v = (counter - slot.Counter) / st.Time_Integr_PQ_avg * 60.0;
      if (st.P_S_Q_kVt) v /= 1000.0;
      w_.SetValue(litem, v);
      slot.Counter = counter;
      slot.Flag = true;
    } else {
      q = kQualityNoAnswer;
    }
    w_.SetQuality(litem, q);
    if (q == kQualityNoAnswer) w_.SetValue(litem, 0.0);
    Push(litem);
  }

  UpdateEnv& env_;
  ThreadState& th_;
  ValueStore::Writer w_;
  TSET4TM& copy_;
  std::shared_ptr<const Catalogue> cat_;
};

bool SkippedByReserve(UpdateEnv& env) {
  const ReserveLink& r = env.reserve;
  if (!r.UseReserv() || !r.IsReserveRole()) return false;
  // The reserve's own values count only when the main server delivered nothing good for 5 s.
  return r.MainServerWorking() || env.clock.NowLocal() < r.LastGoodFromMain() + 5 * kSecond;
}

}  // namespace

std::string ReserveLineText(int32_t item, double value, int32_t quality, std::string_view stampText, std::string_view name) {
  std::string line = std::to_string(item);
  line += ',';
  line += FormatGeneral15(value);
  line += ',';
  line += std::to_string(quality);
  line += ',';
  line += stampText;
  line += ',';
  line += name;
  line += "\r\n";
  return line;
}

std::string ReserveChangeLine(int32_t item, double value, int32_t quality, TDateTime stamp, const std::string& name) {
  return ReserveLineText(item, value, quality, FormatDateTimeMs(stamp), name);
}

void UpdateValueStore(UpdateEnv& env, ThreadState& th, int32_t Tekush_Nomer, int32_t GlobNomerPerem, double ValueNew) {
  if (!env.pollingActive.load()) return;
  if (SkippedByReserve(env)) return;
  if (Tekush_Nomer < 1 || Tekush_Nomer >= static_cast<int32_t>(th.SET4_Thread.size())) return;
  Update(env, th, Tekush_Nomer).Run(GlobNomerPerem, ValueNew);
}

}  // namespace orv
