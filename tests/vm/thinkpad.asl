/*
 * The ThinkPads of the virtual machine test (tests/vm/run-vm-test): an AC
 * adapter, a battery (or two) whose charge moves with time, and the
 * embedded controller's battery methods that the kernel's thinkpad_acpi
 * driver turns into charge_behaviour and the charge thresholds.
 *
 * One source, four laptops, chosen when run-vm-test compiles it (iasl -D):
 *   (none)            BAT0 with force-discharge, inhibit-charge, thresholds
 *   INHIBIT_ONLY      BAT0: BDSG's "supported" bit clear, BICG's set, so
 *                     charge_behaviour offers auto and inhibit-charge only
 *   THRESHOLDS_ONLY   BAT0: neither bit set; only the thresholds can limit
 *   TWO_BATTERIES     BAT0 and BAT1, each with force-discharge,
 *                     inhibit-charge and thresholds of its own
 *
 * Loaded as an extra SSDT beside QEMU's own q35 tables (-acpitable). QEMU's
 * DSDT is revision 1, so every integer here is 32 bits wide.
 *
 * The batteries' clock runs fast: a percent of charge passes in a second or
 * two, so a whole charge cycle fits in a test. The rates they report stay
 * those of a real laptop, so the kernel's readings look like one.
 *
 * Switches the test flips at run time from inside the guest, through CMOS
 * byte 0x6E (written with /dev/port; QEMU leaves the byte 0 at power-on):
 *   bit 0  the charger is unplugged (_PSR reads 0)
 *   bit 1  a slow embedded controller: a change of the force-discharge mode
 *          written once is only queued, and BDSG still reads the old mode;
 *          written again, it takes effect
 */
DefinitionBlock ("", "SSDT", 2, "VRNLLE", "THINKPAD", 0x00000001)
{
    External (\_SB.PCI0, DeviceObj)

    Scope (\_SB)
    {
        OperationRegion (CMSP, SystemIO, 0x70, 0x02)
        Field (CMSP, ByteAcc, NoLock, Preserve)
        {
            CIDX, 8,
            CDAT, 8
        }
        IndexField (CIDX, CDAT, ByteAcc, NoLock, Preserve)
        {
            Offset (0x6E),
            VMSW, 8
        }

        /* What the embedded controller offers. thinkpad_acpi's
         * tpacpi_battery_probe() reads the answers to BDSG and BICG: bit 8
         * of BDSG's says force-discharge is supported, bit 5 of BICG's
         * inhibit-charge; auto is always offered. Bit 9 of BCTG's asks for
         * each battery to be addressed by its own id (individual_addressing),
         * without which every threshold goes to the primary battery. */
#ifdef INHIBIT_ONLY
        Name (FDSU, 0)
        Name (ICSU, 0x20)
#else
#ifdef THRESHOLDS_ONLY
        Name (FDSU, 0)
        Name (ICSU, 0)
#else
        Name (FDSU, 0x100)
        Name (ICSU, 0x20)
#endif
#endif
#ifdef TWO_BATTERIES
        Name (NBAT, 2)
        Name (INDV, 0x200)
#else
        Name (NBAT, 1)
        Name (INDV, 0)
#endif

        /* The battery model, one entry per battery (BAT0, BAT1). Energy in
         * mWh. BAT1 is the smaller, second battery of a T480 or an X270. */
        Name (DSGN, Package (0x02) { 50000, 25000 })    // design capacity
        Name (FULL, Package (0x02) { 48000, 24000 })    // last full charge
        Name (CHRG, Package (0x02) { 33600, 14400 })    // remaining: 70 %, 60 %
        Name (CSTP, Package (0x02) { 48, 24 })          // charged per 0.1 s: 1 %/s
        Name (DSTP, Package (0x02) { 24, 12 })          // discharged per 0.1 s: 0.5 %/s
        Name (CRAT, 15000)      // the rates reported in _BST, mW
        Name (DRAT, 11000)
        Name (VOLT, 11400)      // mV

        /* The battery firmware's settings, as BCCS/BCSS/BDSS/BICS leave them.
         * The thresholds start as a user left them: BAT0 charges below 35 %
         * and stops at 90 %, BAT1 charges below 40 % and stops at 80 %. */
        Name (STRT, Package (0x02) { 35, 40 })          // start threshold, 0 = none
        Name (STOP, Package (0x02) { 90, 80 })          // stop threshold, 0 = 100 %
        Name (FDIS, Package (0x02) { 0, 0 })            // force-discharge
        Name (INHB, Package (0x02) { 0, 0 })            // inhibit-charge
        Name (CHGL, Package (0x02) { 0, 0 })            // the firmware's charging latch
        Name (PEND, Package (0x02) { 0xFF, 0xFF })      // a force-discharge mode queued by a slow controller

        Name (TLST, 0)          // Timer at the last update, 100 ns ticks
        Name (TACC, 0)          // ticks not yet turned into charge
        Name (TINI, 0)

        Method (ACON, 0, NotSerialized)
        {
            If (VMSW & 0x01)
            {
                Return (Zero)
            }
            Return (One)
        }

        Method (SLOW, 0, NotSerialized)
        {
            If (VMSW & 0x02)
            {
                Return (One)
            }
            Return (Zero)
        }

        Method (PCT, 1, NotSerialized)
        {
            Return ((DerefOf (CHRG [Arg0]) * 100) / DerefOf (FULL [Arg0]))
        }

        /* What battery Arg0 does now: 0 idle, 1 charging, 2 discharging.
         * On battery power the firmware drains BAT1 first, then BAT0. On the
         * charger, in auto, it charges once the charge is below the start
         * threshold (below the stop threshold when there is none) and stops
         * at the stop threshold. */
        Method (MODE, 1, Serialized)
        {
            If (!ACON ())
            {
                If ((Arg0 == 0) && (NBAT > 1))
                {
                    If (DerefOf (CHRG [1]) > 0)
                    {
                        Return (0)
                    }
                }
                Return (2)
            }
            If (DerefOf (FDIS [Arg0]))
            {
                Return (2)
            }
            If (DerefOf (INHB [Arg0]))
            {
                Return (0)
            }
            Local0 = PCT (Arg0)
            Local1 = DerefOf (STOP [Arg0])
            If (Local1 == 0)
            {
                Local1 = 100
            }
            Local2 = DerefOf (STRT [Arg0])
            If (Local2 == 0)
            {
                Local2 = Local1
            }
            If (DerefOf (CHGL [Arg0]))
            {
                If (Local0 >= Local1)
                {
                    CHGL [Arg0] = 0
                }
            }
            ElseIf (Local0 < Local2)
            {
                CHGL [Arg0] = 1
            }
            If (DerefOf (CHGL [Arg0]) && (DerefOf (CHRG [Arg0]) < DerefOf (FULL [Arg0])))
            {
                Return (1)
            }
            Return (0)
        }

        /* Moves battery Arg0's charge by Arg1 steps of 0.1 s in the mode
         * that held. */
        Method (MOVE, 2, Serialized)
        {
            Local0 = MODE (Arg0)
            Local1 = DerefOf (CHRG [Arg0])
            If (Local0 == 2)
            {
                Local2 = Arg1 * DerefOf (DSTP [Arg0])
                If (Local2 >= Local1)
                {
                    Local1 = 0
                }
                Else
                {
                    Local1 -= Local2
                }
            }
            ElseIf (Local0 == 1)
            {
                /* The firmware stops at its threshold, whatever time passed. */
                Local3 = DerefOf (STOP [Arg0])
                If (Local3 == 0)
                {
                    Local3 = 100
                }
                Local3 = (DerefOf (FULL [Arg0]) * Local3) / 100
                Local2 = Local1 + (Arg1 * DerefOf (CSTP [Arg0]))
                If (Local2 > Local3)
                {
                    Local2 = Local3
                }
                If (Local2 > Local1)
                {
                    Local1 = Local2
                }
            }
            CHRG [Arg0] = Local1
            MODE (Arg0)
        }

        /* Moves every battery's charge by the time passed since the last
         * call. Timer wraps every 429 s in 32 bits: the difference is taken
         * modulo 2^32, and the guest reads the batteries far more often
         * than that. */
        Method (UPDT, 0, Serialized)
        {
            Local0 = Timer
            Local1 = (Local0 - TLST) & 0xFFFFFFFF
            TLST = Local0
            If (!TINI)
            {
                TINI = 1
                Return (Zero)
            }
            TACC += Local1
            /* Whole 0.1 s steps at the model's speed: 1,000,000 ticks. */
            Divide (TACC, 1000000, TACC, Local2)
            If (Local2 == 0)
            {
                Return (Zero)
            }
            Local3 = 0
            While (Local3 < NBAT)
            {
                MOVE (Local3, Local2)
                Local3++
            }
            Return (Zero)
        }

        /* drivers/acpi/battery.c, acpi_battery_get_info(): revision 0,
         * power unit 0 (mW, mWh), so the kernel shows energy_* and
         * power_now and no current_now. */
        Method (BIXN, 1, Serialized)
        {
            Local0 = Package (0x14)
            {
                0,          // revision
                0,          // power unit: mW
                0,          // design capacity
                0,          // last full charge capacity
                1,          // rechargeable
                11400,      // design voltage
                2400,       // warning
                1200,       // low
                87,         // cycle count
                95000,      // accuracy
                0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                100,        // granularity 1
                100,        // granularity 2
                "5B10W13930",
                "1234",
                "LION",
                "SMP"
            }
            Local0 [2] = DerefOf (DSGN [Arg0])
            Local0 [3] = DerefOf (FULL [Arg0])
            If (Arg0 == 1)
            {
                Local0 [16] = "01AV422"
                Local0 [17] = "5678"
            }
            Return (Local0)
        }

        /* acpi_battery_get_state(): state bit 0 discharging, bit 1
         * charging; neither with a charger online is "Not charging" on a
         * ThinkPad (battery.c, the ThinkPad quirk). */
        Method (BSTN, 1, Serialized)
        {
            UPDT ()
            Local0 = MODE (Arg0)
            Local1 = Package (0x04) { 0, 0, 0, 0 }
            If (Local0 == 2)
            {
                Local1 [0] = 1
                Local1 [1] = DRAT
            }
            ElseIf (Local0 == 1)
            {
                Local1 [0] = 2
                Local1 [1] = CRAT
            }
            Local1 [2] = DerefOf (CHRG [Arg0])
            Local1 [3] = VOLT
            Return (Local1)
        }

        Device (AC)
        {
            Name (_HID, "ACPI0003")
            Name (_PCL, Package (0x01) { \_SB })
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
            /* drivers/acpi/ac.c, acpi_ac_get_state(): evaluated on every read
             * of online, so the switch is seen at once. */
            Method (_PSR, 0, NotSerialized)
            {
                UPDT ()
                Return (ACON ())
            }
        }

        /* The ACPI battery driver names each power supply after its
         * device (acpi_battery_add(): acpi_device_bid()), and thinkpad_acpi
         * takes its battery id from that name, not from _UID:
         * tpacpi_battery_get_id() gives BAT0 id 1 (primary), BAT1 id 2. */
        Device (BAT0)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 1)
            Name (_PCL, Package (0x01) { \_SB })
            Method (_STA, 0, NotSerialized)
            {
                Return (0x1F)
            }
            Method (_BIX, 0, NotSerialized)
            {
                Return (BIXN (0))
            }
            Method (_BST, 0, NotSerialized)
            {
                Return (BSTN (0))
            }
        }

#ifdef TWO_BATTERIES
        Device (BAT1)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 2)
            Name (_PCL, Package (0x01) { \_SB })
            Method (_STA, 0, NotSerialized)
            {
                Return (0x1F)
            }
            Method (_BIX, 0, NotSerialized)
            {
                Return (BIXN (1))
            }
            Method (_BST, 0, NotSerialized)
            {
                Return (BSTN (1))
            }
        }
#endif

        Device (EC)
        {
            /* thinkpad_acpi's probe_for_thinkpad() needs the embedded
             * controller's device; it looks for it by this id. */
            Name (_HID, EisaId ("PNP0C09"))
            Name (_UID, 1)
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }

            /* The ThinkPad's hotkey device, where the battery methods live
             * (thinkpad_acpi finds it as the EC's child HKEY). */
            Device (HKEY)
            {
                Name (_HID, "LEN0068")
                Method (_STA, 0, NotSerialized)
                {
                    Return (0x0F)
                }
                Method (MHKC, 1, NotSerialized)
                {
                }
                Method (MHKP, 0, NotSerialized)
                {
                    Return (Zero)
                }

                /* The battery methods, as thinkpad_acpi.c calls them
                 * (tpacpi_battery_acpi_eval): one integer in, one out, bit 31
                 * set on an error. The getters take the battery id as their
                 * argument (tpacpi_battery_get()); the setters take it in
                 * bits 8-9, BICS in bits 4-5 (tpacpi_battery_set()). Id 1 is
                 * BAT0, 2 is BAT1; 0, "any", is taken as BAT0. BIDX turns
                 * an id into the model's index, 0xFF for no such battery. */
                Method (BIDX, 1, NotSerialized)
                {
                    If ((Arg0 == 0) || (Arg0 == 1))
                    {
                        Return (0)
                    }
                    If ((Arg0 == 2) && (NBAT > 1))
                    {
                        Return (1)
                    }
                    Return (0xFF)
                }

                /* tpacpi_battery_probe(), tpacpi_battery_get(THRESHOLD_START):
                 * bits 0-7 the start threshold, bit 8 supported (without it
                 * tpacpi_battery_add() gives the battery no attributes at
                 * all), bit 9 individual addressing. */
                Method (BCTG, 1, Serialized)
                {
                    Local0 = BIDX (Arg0 & 0xFF)
                    If (Local0 == 0xFF)
                    {
                        Return (0x80000000)
                    }
                    Return (DerefOf (STRT [Local0]) | 0x100 | INDV)
                }
                /* tpacpi_battery_set(THRESHOLD_START): bits 0-7. */
                Method (BCCS, 1, Serialized)
                {
                    Local0 = BIDX ((Arg0 >> 8) & 0x03)
                    Local1 = Arg0 & 0xFF
                    If ((Local0 == 0xFF) || (Local1 > 99))
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    STRT [Local0] = Local1
                    Return (Zero)
                }
                /* THRESHOLD_STOP: bits 0-7, where 0 stands for 100 %. */
                Method (BCSG, 1, Serialized)
                {
                    Local0 = BIDX (Arg0 & 0xFF)
                    If (Local0 == 0xFF)
                    {
                        Return (0x80000000)
                    }
                    Return (DerefOf (STOP [Local0]) | 0x100)
                }
                Method (BCSS, 1, Serialized)
                {
                    Local0 = BIDX ((Arg0 >> 8) & 0x03)
                    Local1 = Arg0 & 0xFF
                    If ((Local0 == 0xFF) || (Local1 > 100))
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    If (Local1 == 100)
                    {
                        Local1 = 0
                    }
                    STOP [Local0] = Local1
                    Return (Zero)
                }
                /* FORCE_DISCHARGE: bit 0 on, bit 8 supported. */
                Method (BDSG, 1, Serialized)
                {
                    Local0 = BIDX (Arg0 & 0xFF)
                    If (Local0 == 0xFF)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    Return (DerefOf (FDIS [Local0]) | FDSU)
                }
                /* Bit 0 force-discharge, bit 1 break on AC attach (not
                 * modelled). Refused where it is not supported.
                 * tpacpi_battery_set_validate() reads the mode back after
                 * the set and once more 500 ms later: a slow controller
                 * answers both with the old mode, so the kernel's write
                 * returns EIO; the same write again finds the change queued
                 * and completes it. */
                Method (BDSS, 1, Serialized)
                {
                    Local0 = BIDX ((Arg0 >> 8) & 0x03)
                    If ((Local0 == 0xFF) || !FDSU)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    Local1 = Arg0 & 0x01
                    If (SLOW () && (Local1 != DerefOf (FDIS [Local0])) &&
                        (Local1 != DerefOf (PEND [Local0])))
                    {
                        PEND [Local0] = Local1
                        Return (Zero)
                    }
                    FDIS [Local0] = Local1
                    PEND [Local0] = 0xFF
                    Return (Zero)
                }
                /* INHIBIT_CHARGE: bit 0 on, bit 5 supported. */
                Method (BICG, 1, Serialized)
                {
                    Local0 = BIDX (Arg0 & 0xFF)
                    If (Local0 == 0xFF)
                    {
                        Return (0x80000000)
                    }
                    Return (DerefOf (INHB [Local0]) | ICSU)
                }
                /* Bit 0 inhibit, battery in bits 4-5, minutes in bits 8-23
                 * (0xFFFF: until changed; not modelled otherwise). Refused
                 * where it is not supported. */
                Method (BICS, 1, Serialized)
                {
                    Local0 = BIDX ((Arg0 >> 4) & 0x03)
                    If ((Local0 == 0xFF) || !ICSU)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    INHB [Local0] = Arg0 & 0x01
                    Return (Zero)
                }
            }
        }
    }
}
