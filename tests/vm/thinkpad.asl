/*
 * A ThinkPad for the virtual machine test (tests/vm/run-vm-test): an AC
 * adapter, one battery whose charge moves with time, and the embedded
 * controller's battery methods that the kernel's thinkpad_acpi driver turns
 * into charge_behaviour and the charge thresholds of BAT0.
 *
 * Loaded as an extra SSDT beside QEMU's own q35 tables (-acpitable). QEMU's
 * DSDT is revision 1, so every integer here is 32 bits wide.
 *
 * The battery's clock runs fast: a percent of charge passes in a second or
 * two, so a whole charge cycle fits in a test. The rates it reports stay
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

        /* Battery model. Energy in mWh. */
        Name (FULL, 48000)      // last full charge
        Name (CHRG, 33600)      // remaining: 70 %
        Name (CSTP, 48)         // charged per 0.1 s of model time: 1 %/s
        Name (DSTP, 24)         // discharged per 0.1 s: 0.5 %/s
        Name (CRAT, 15000)      // the rates reported in _BST, mW
        Name (DRAT, 11000)
        Name (VOLT, 11400)      // mV

        /* The battery firmware's settings, as BCCS/BCSS/BDSS/BICS leave them.
         * The thresholds start as a user left them: charge below 35 %, stop
         * at 90 %. */
        Name (STRT, 35)         // start threshold, 0 = none
        Name (STOP, 90)         // stop threshold, 0 = 100 %
        Name (FDIS, 0)          // force-discharge
        Name (INHB, 0)          // inhibit-charge
        Name (CHGL, 0)          // the firmware's charging latch
        Name (PEND, 0xFF)       // a force-discharge mode queued by a slow controller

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

        Method (PCT, 0, NotSerialized)
        {
            Return ((CHRG * 100) / FULL)
        }

        /* What the battery does now: 0 idle, 1 charging, 2 discharging.
         * In auto the firmware charges once the charge is below the start
         * threshold (below the stop threshold when there is none) and stops
         * at the stop threshold. */
        Method (MODE, 0, Serialized)
        {
            If (!ACON ())
            {
                Return (2)
            }
            If (FDIS)
            {
                Return (2)
            }
            If (INHB)
            {
                Return (0)
            }
            Local0 = PCT ()
            Local1 = STOP
            If (Local1 == 0)
            {
                Local1 = 100
            }
            Local2 = STRT
            If (Local2 == 0)
            {
                Local2 = Local1
            }
            If (CHGL)
            {
                If (Local0 >= Local1)
                {
                    CHGL = 0
                }
            }
            ElseIf (Local0 < Local2)
            {
                CHGL = 1
            }
            If (CHGL && (CHRG < FULL))
            {
                Return (1)
            }
            Return (0)
        }

        /* Moves the charge by the time passed since the last call, in the
         * mode that held. Timer wraps every 429 s in 32 bits: the difference
         * is taken modulo 2^32, and the guest reads the battery far more
         * often than that. */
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
            Local3 = MODE ()
            If (Local3 == 2)
            {
                Local4 = Local2 * DSTP
                If (Local4 >= CHRG)
                {
                    CHRG = 0
                }
                Else
                {
                    CHRG -= Local4
                }
            }
            ElseIf (Local3 == 1)
            {
                /* The firmware stops at its threshold, whatever time passed. */
                Local5 = STOP
                If (Local5 == 0)
                {
                    Local5 = 100
                }
                Local5 = (FULL * Local5) / 100
                Local4 = CHRG + (Local2 * CSTP)
                If (Local4 > Local5)
                {
                    Local4 = Local5
                }
                If (Local4 > CHRG)
                {
                    CHRG = Local4
                }
            }
            MODE ()
            Return (Zero)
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

        Device (BAT0)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 1)
            Name (_PCL, Package (0x01) { \_SB })
            Method (_STA, 0, NotSerialized)
            {
                Return (0x1F)
            }
            /* drivers/acpi/battery.c, acpi_battery_get_info(): revision 0,
             * power unit 0 (mW, mWh), so the kernel shows energy_* and
             * power_now and no current_now. */
            Method (_BIX, 0, NotSerialized)
            {
                Return (Package (0x14)
                {
                    0,          // revision
                    0,          // power unit: mW
                    50000,      // design capacity
                    FULL,       // last full charge capacity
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
                })
            }
            /* acpi_battery_get_state(): state bit 0 discharging, bit 1
             * charging; neither with a charger online is "Not charging" on a
             * ThinkPad (battery.c, the ThinkPad quirk). */
            Method (_BST, 0, Serialized)
            {
                UPDT ()
                Local0 = MODE ()
                Local1 = Package (0x04) { 0, 0, 0, 0 }
                If (Local0 == 2)
                {
                    Local1[0] = 1
                    Local1[1] = DRAT
                }
                ElseIf (Local0 == 1)
                {
                    Local1[0] = 2
                    Local1[1] = CRAT
                }
                Local1[2] = CHRG
                Local1[3] = VOLT
                Return (Local1)
            }
        }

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
                 * set on an error. Bits 8-9 of the argument name the battery:
                 * BAT0 is 1; 0 means any. */
                Method (BATN, 1, NotSerialized)
                {
                    Local0 = (Arg0 >> 8) & 0x03
                    Return ((Local0 == 0) || (Local0 == 1))
                }

                /* tpacpi_battery_probe(), tpacpi_battery_get(THRESHOLD_START):
                 * bits 0-7 the start threshold, bit 8 supported. */
                Method (BCTG, 1, Serialized)
                {
                    If ((Arg0 & 0xFF) > 1)
                    {
                        Return (0x80000000)
                    }
                    Return (STRT | 0x100)
                }
                /* tpacpi_battery_set(THRESHOLD_START): bits 0-7, battery in 8-9. */
                Method (BCCS, 1, Serialized)
                {
                    If (!BATN (Arg0))
                    {
                        Return (0x80000000)
                    }
                    Local0 = Arg0 & 0xFF
                    If (Local0 > 99)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    STRT = Local0
                    Return (Zero)
                }
                /* THRESHOLD_STOP: bits 0-7, where 0 stands for 100 %. */
                Method (BCSG, 1, Serialized)
                {
                    If ((Arg0 & 0xFF) > 1)
                    {
                        Return (0x80000000)
                    }
                    Return (STOP | 0x100)
                }
                Method (BCSS, 1, Serialized)
                {
                    If (!BATN (Arg0))
                    {
                        Return (0x80000000)
                    }
                    Local0 = Arg0 & 0xFF
                    If (Local0 > 100)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    If (Local0 == 100)
                    {
                        Local0 = 0
                    }
                    STOP = Local0
                    Return (Zero)
                }
                /* FORCE_DISCHARGE: bit 0 on, bit 8 supported. */
                Method (BDSG, 1, Serialized)
                {
                    If ((Arg0 & 0xFF) > 1)
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    Return (FDIS | 0x100)
                }
                /* Bit 0 force-discharge, bit 1 break on AC attach (not
                 * modelled), battery in bits 8-9.
                 * tpacpi_battery_set_validate() reads the mode back after
                 * the set and once more 500 ms later: a slow controller
                 * answers both with the old mode, so the kernel's write
                 * returns EIO; the same write again finds the change queued
                 * and completes it. */
                Method (BDSS, 1, Serialized)
                {
                    If (!BATN (Arg0))
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    Local0 = Arg0 & 0x01
                    If (SLOW () && (Local0 != FDIS) && (Local0 != PEND))
                    {
                        PEND = Local0
                        Return (Zero)
                    }
                    FDIS = Local0
                    PEND = 0xFF
                    Return (Zero)
                }
                /* INHIBIT_CHARGE: bit 0 on, bit 5 supported. */
                Method (BICG, 1, Serialized)
                {
                    If ((Arg0 & 0xFF) > 1)
                    {
                        Return (0x80000000)
                    }
                    Return (INHB | 0x20)
                }
                /* Bit 0 inhibit, battery in bits 4-5, minutes in bits 8-23
                 * (0xFFFF: until changed; not modelled otherwise). */
                Method (BICS, 1, Serialized)
                {
                    Local0 = (Arg0 >> 4) & 0x03
                    If ((Local0 != 0) && (Local0 != 1))
                    {
                        Return (0x80000000)
                    }
                    UPDT ()
                    INHB = Arg0 & 0x01
                    Return (Zero)
                }
            }
        }
    }
}
