import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Veltrane

Item {
    id: host
    width: 1000
    height: 900
    Material.theme: Material.Dark

    Component {
        id: headerComponent
        SettingsSectionHeader {}
    }
    Component {
        id: oneRowGroup
        SettingsGroup {
            width: 400
            Text { text: "Only row"; height: 48 }
        }
    }
    Component {
        id: threeRowGroup
        SettingsGroup {
            width: 400
            property alias middle: middleRow
            Text { text: "First"; height: 48 }
            Text { id: middleRow; text: "Second"; height: 48 }
            Text { text: "Third"; height: 48 }
        }
    }
    Component {
        id: groupBodyComponent
        SettingsGroupBody {
            width: 300
            property alias inner: innerText
            Text { id: innerText; text: "Free content" }
        }
    }
    Component {
        id: dividerComponent
        SettingsDivider { width: 300; indent: 58 }
    }
    Component {
        id: noteComponent
        SettingsNote { width: 400 }
    }
    Component {
        id: calmComponent
        CalmEmptyState { width: 400 }
    }
    Component {
        id: sectionCardComponent
        SectionCard {
            width: 500
            title: "Reading"
            subtitle: "This year"
            Text { text: "Body text" }
        }
    }
    Component {
        id: statGridComponent
        StatGrid {
            StatTile { value: "12"; label: "Books" }
            StatTile { value: "3"; label: "Reading" }
            StatTile { value: "1,234"; label: "Pages read this year, a label long enough to wrap" }
            StatTile { value: "$120.00"; label: "Value" }
            StatTile { value: "7"; label: "Series" }
        }
    }
    Component {
        id: designedComponent
        DesignedEmptyState { width: 600 }
    }
    Component {
        id: pagerComponent
        FeedPager { width: 600 }
    }
    Component {
        id: pillComponent
        StatusPill {}
    }
    Component {
        id: detailSectionComponent
        DetailSection {
            width: 500
            title: "Purchase options"
            Rectangle { implicitHeight: 40; color: "transparent" }
        }
    }
    Component {
        id: detailCardOne
        DetailGroupCard {
            width: 500
            DetailRow { title: "Only" }
        }
    }
    Component {
        id: detailCardTwo
        DetailGroupCard {
            width: 500
            DetailRow { title: "First" }
            DetailRow { title: "Second"; subtitle: "More" }
        }
    }
    Component {
        id: detailRowComponent
        DetailRow { width: 500 }
    }
    Component {
        id: detailRowWithTrailing
        DetailRow {
            width: 500
            title: "Ownership"
            trailing: Switch { objectName: "trailing-switch" }
        }
    }
    Component {
        id: factComponent
        DetailFact {}
    }
    Component {
        id: brandComponent
        BrandMark {}
    }
    Component {
        id: versionComponent
        AppVersion {}
    }

    // A switch on a surface it sits on, in a theme.
    Component {
        id: switchOnSurface
        Rectangle {
            id: surface
            property var themeData
            property alias toggle: toggle
            width: 120
            height: 60
            ThemedSwitch {
                id: toggle
                anchors.centerIn: parent
                themeData: surface.themeData
            }
        }
    }

    TestCase {
        name: "SharedComponents"
        when: windowShown

        function init() {
            failOnWarning(/.?/)
        }

        function make(component, props) {
            const item = createTemporaryObject(component, host, props || {})
            verify(item !== null, "component created")
            return item
        }

        // WCAG's contrast of two opaque colours.
        function contrast(a, b) {
            const lum = c => {
                const ch = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
                return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b)
            }
            const x = lum(a), y = lum(b)
            return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
        }

        function test_switchPartsStandOutAsDrawn_data() {
            const rows = []
            for (const [themeName, theme] of [["dark", AppTheme.dark], ["light", AppTheme.light]]) {
                for (const [surfaceName, colour] of [["page", theme.page.background], ["card", theme.card.color],
                                                     ["dialog", theme.dialog.background]]) {
                    for (const checked of [false, true])
                        rows.push({ tag: themeName + " " + surfaceName + (checked ? " on" : " off"),
                                    theme: theme, surface: colour, checked: checked })
                }
            }
            return rows
        }

        // The track and the knob's edge as they are drawn, each against the
        // surface around the switch, and an on knob against its track: 3:1
        // at least.
        function test_switchPartsStandOutAsDrawn(data) {
            const frame = make(switchOnSurface, { themeData: data.theme, color: data.surface })
            frame.toggle.checked = data.checked
            waitForRendering(frame)
            // Let the knob's slide end.
            wait(400)
            const picture = grabImage(frame)
            const track = findChild(frame, "switch-track")
            const knob = findChild(frame, "switch-knob")
            // The track where the knob leaves it bare, the knob's middle and
            // its top edge, where it stands out of the track.
            const bareX = data.checked ? 3 : track.width - 3
            const trackAt = track.mapToItem(frame, bareX, track.height / 2)
            const knobAt = knob.mapToItem(frame, knob.width / 2, knob.height / 2)
            const edgeAt = knob.mapToItem(frame, knob.width / 2, 1)
            const around = picture.pixel(2, 2)
            const trackColour = picture.pixel(trackAt.x, trackAt.y)
            const trackRatio = contrast(trackColour, around)
            const edgeRatio = contrast(picture.pixel(edgeAt.x, edgeAt.y), around)
            verify(trackRatio >= 3, "the track measures " + trackRatio.toFixed(2) + ":1")
            verify(edgeRatio >= 3, "the knob's edge measures " + edgeRatio.toFixed(2) + ":1")
            if (data.checked) {
                const onTrack = contrast(picture.pixel(knobAt.x, knobAt.y), trackColour)
                verify(onTrack >= 3, "the knob on its track measures " + onTrack.toFixed(2) + ":1")
            }
        }

        function test_sectionHeader() {
            const first = make(headerComponent, { title: "Library", first: true })
            const other = make(headerComponent, { title: "Backups" })
            compare(first.text, "LIBRARY")
            compare(first.topPadding, 12)
            compare(other.topPadding, 24)
            compare(first.Accessible.role, Accessible.Heading)
        }

        function test_settingsGroupDividers() {
            const one = make(oneRowGroup)
            waitForRendering(one)
            compare(findChild(one, "settings-group-divider"), null)
            verify(one.height >= 48)

            const three = make(threeRowGroup)
            waitForRendering(three)
            const dividers = []
            const stacked = findChild(three, "row-stack").children
            for (let i = 0; i < stacked.length; ++i) {
                if (stacked[i].objectName === "settings-group-divider")
                    dividers.push(stacked[i])
            }
            // Rows and dividers alternate.
            compare(stacked[0].text, "First")
            compare(stacked[1], dividers[0])
            compare(stacked[2].text, "Second")
            compare(dividers.length, 2)
            verify(dividers[0].visible && dividers[1].visible)
            compare(three.height, 48 * 3 + 2)

            // A hidden row takes its divider with it.
            three.middle.visible = false
            verify(!dividers[0].visible)
            verify(dividers[1].visible)
        }

        function test_groupBodyAndDivider() {
            const body = make(groupBodyComponent)
            compare(body.inner.x, 16)
            compare(body.inner.y, 16)
            compare(body.inner.width, 300 - 32)
            const divider = make(dividerComponent)
            compare(divider.height, 1)
            compare(divider.children[0].x, 58)
        }

        function test_settingsNoteTones_data() {
            return [
                { tag: "info", tone: SettingsNoteTone.Info },
                { tag: "success", tone: SettingsNoteTone.Success },
                { tag: "error", tone: SettingsNoteTone.Error },
            ]
        }

        function test_settingsNoteTones(data) {
            const note = make(noteComponent, { text: "Backups are on.", tone: data.tone })
            const label = findChild(note, "settings-note-text")
            compare(label.text, "Backups are on.")
            verify(label.visible)
            verify(!findChild(note, "settings-note-selectable-text").visible)
            compare(note.Accessible.role, Accessible.AlertMessage)
            verify(Qt.colorEqual(label.color, ViewText.noteTextColor(data.tone, true)))
        }

        function test_settingsNoteSelectable() {
            const note = make(noteComponent, { text: "Error 42", tone: SettingsNoteTone.Error, selectable: true })
            const edit = findChild(note, "settings-note-selectable-text")
            verify(edit.visible)
            compare(edit.text, "Error 42")
            edit.selectAll()
            compare(edit.selectedText, "Error 42")
        }

        function test_calmEmptyState() {
            const bare = make(calmComponent, { title: "Nothing here", message: "Add a book to begin." })
            compare(findChild(bare, "calm-empty-title").text, "Nothing here")
            compare(findChild(bare, "calm-empty-message").text, "Add a book to begin.")
            verify(!findChild(bare, "calm-empty-button").visible)
            verify(bare.Accessible.role !== Accessible.AlertMessage)

            const withButton = make(calmComponent, { title: "Could not load", buttonText: "Try again", liveRegion: true })
            const button = findChild(withButton, "calm-empty-button")
            verify(button.visible)
            compare(button.text, "Try again")
            compare(withButton.Accessible.role, Accessible.AlertMessage)
            const spy = createTemporaryObject(spyComponent, host, { target: withButton, signalName: "buttonClicked" })
            waitForRendering(withButton)
            mouseClick(button)
            compare(spy.count, 1)
        }

        Component {
            id: spyComponent
            SignalSpy {}
        }

        function test_sectionCard() {
            const card = make(sectionCardComponent)
            compare(findChild(card, "section-card-title").text, "Reading")
            compare(findChild(card, "section-card-subtitle").text, "This year")
            verify(!findChild(card, "section-card-trailing").visible)
            verify(card.body.width > 400)
        }

        function test_statGridNormalText() {
            const grid = make(statGridComponent, { width: 950 })
            tryVerify(() => grid.height > 0)
            compare(grid.columns, 4)
            const tiles = grid.tiles
            compare(tiles.length, 5)
            const cell = (950 - 36) / 4
            for (let i = 0; i < 4; ++i) {
                compare(tiles[i].y, 0)
                fuzzyCompare(tiles[i].width, cell, 0.01)
            }
            // Every cell of the row is as tall as its tallest tile.
            compare(tiles[0].height, tiles[2].height)
            fuzzyCompare(tiles[4].width, cell, 0.01)
            compare(tiles[4].x, 0)
            verify(tiles[4].y >= tiles[0].height + 12)
            compare(tiles[0].Accessible.name, "Books: 12")
        }

        function test_statGridLargeText() {
            const grid = make(statGridComponent, { width: 400, textScale: 1.5 })
            tryVerify(() => grid.height > 0)
            compare(grid.columns, 1)
            for (const tile of grid.tiles) {
                compare(tile.x, 0)
                compare(tile.width, 400)
            }
        }

        function test_designedEmptyState() {
            const empty = make(designedComponent, { title: "No books yet", message: "Scan or add one." })
            verify(!findChild(empty, "designed-empty-action").visible)
            const withAction = make(designedComponent, { title: "No books yet", actionLabel: "Add a book" })
            const action = findChild(withAction, "designed-empty-action")
            verify(action.visible)
            compare(action.text, "Add a book")
            compare(action.font.capitalization, Font.MixedCase)
            const spy = createTemporaryObject(spyComponent, host, { target: withAction, signalName: "actionTriggered" })
            waitForRendering(withAction)
            mouseClick(action)
            compare(spy.count, 1)
        }

        function test_feedPager() {
            const fits = make(pagerComponent, { page: 0, rowCount: 50, total: 50 })
            verify(!fits.visible)
            compare(fits.implicitHeight, 0)

            const pager = make(pagerComponent, { page: 0, rowCount: 50, total: 51 })
            verify(pager.visible)
            verify(pager.implicitHeight > 0)
            compare(findChild(pager, "feed-pager-range").text, "1\u201350 of 51")
            const previous = findChild(pager, "feed-pager-previous")
            const next = findChild(pager, "feed-pager-next")
            compare(previous.text, "Previous")
            compare(next.text, "Next")
            verify(!previous.enabled)
            verify(next.enabled)

            const spy = createTemporaryObject(spyComponent, host, { target: pager, signalName: "pageRequested" })
            waitForRendering(pager)
            mouseClick(next)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], 1)

            pager.page = 1
            pager.rowCount = 1
            compare(findChild(pager, "feed-pager-range").text, "51\u201351 of 51")
            verify(previous.enabled)
            verify(!next.enabled)
            waitForRendering(pager)
            mouseClick(previous)
            compare(spy.signalArguments[1][0], 0)
        }

        function test_statusPill() {
            const plain = make(pillComponent, { label: "Loaned" })
            const lit = make(pillComponent, { label: "Due", highlighted: true })
            compare(findChild(plain, "status-pill-label").text, "Loaned")
            verify(!Qt.colorEqual(findChild(plain, "status-pill-label").color,
                                  findChild(lit, "status-pill-label").color))
        }

        function test_detailSection() {
            const section = make(detailSectionComponent)
            compare(findChild(section, "detail-section-title").text, "PURCHASE OPTIONS")
            compare(section.child.width, 500)
            verify(section.child.y > 0)
        }

        function test_detailGroupCard() {
            const one = make(detailCardOne)
            waitForRendering(one)
            compare(findChild(one, "detail-group-divider"), null)
            const two = make(detailCardTwo)
            waitForRendering(two)
            const divider = findChild(two, "detail-group-divider")
            verify(divider !== null)
            compare(divider.children[0].x, 16)
            compare(divider.children[0].width, 500 - 32)
        }

        function test_detailRowSubtitle() {
            const bare = make(detailRowComponent, { title: "Publisher", subtitle: "" })
            verify(!findChild(bare, "detail-row-subtitle").visible)
            compare(bare.height, 64)
            const full = make(detailRowComponent, { title: "Publisher", subtitle: "Northwind Press" })
            verify(findChild(full, "detail-row-subtitle").visible)
            compare(findChild(full, "detail-row-subtitle").text, "Northwind Press")
            verify(!findChild(full, "detail-row-icon").visible)
        }

        function test_detailRowTaps() {
            const inert = make(detailRowComponent, { title: "Inert" })
            const inertSpy = createTemporaryObject(spyComponent, host, { target: inert, signalName: "tapped" })
            const tappable = make(detailRowComponent, { title: "Open", tappable: true, y: 100 })
            const spy = createTemporaryObject(spyComponent, host, { target: tappable, signalName: "tapped" })
            waitForRendering(tappable)
            mouseClick(inert)
            mouseClick(tappable)
            compare(inertSpy.count, 0)
            compare(spy.count, 1)
            compare(tappable.Accessible.role, Accessible.Button)

            const withTrailing = make(detailRowWithTrailing, { y: 200 })
            const toggle = findChild(withTrailing, "trailing-switch")
            verify(toggle !== null)
            verify(toggle.x + toggle.width <= withTrailing.width)
        }

        function test_detailFact() {
            const wide = make(factComponent, { width: 400, label: "Pages", value: "320" })
            verify(wide.oneLine)
            const value = findChild(wide, "detail-fact-value")
            fuzzyCompare(value.x + value.width, 400, 0.5)
            const narrow = make(factComponent, {
                width: 120, label: "Publisher", value: "A publisher with a rather long name"
            })
            verify(!narrow.oneLine)
            const wrapped = findChild(narrow, "detail-fact-value")
            compare(wrapped.x, 0)
            verify(wrapped.y >= findChild(narrow, "detail-fact-label").height)
        }

        function test_brandMark() {
            const mark = make(brandComponent, { size: 84 })
            const picture = findChild(mark, "brand-mark-image")
            tryCompare(picture, "status", Image.Ready)
            compare(mark.width, 84)
            compare(mark.Accessible.name, "Veltrane")

            const withWords = make(brandComponent, { size: 42, wordmark: true })
            compare(findChild(withWords, "brand-mark-word-1").text, "Velt")
            compare(findChild(withWords, "brand-mark-word-2").text, "rane")
            verify(withWords.implicitWidth > 42 + 10)
            // One word on one line, read as one.
            const first = findChild(withWords, "brand-mark-word-1")
            const second = findChild(withWords, "brand-mark-word-2")
            compare(second.y, first.y)
            verify(second.x >= first.x + first.width - 0.5, "the second half follows the first")
            compare(withWords.Accessible.name, "Veltrane")
        }

        function test_appVersion() {
            const version = make(versionComponent)
            tryVerify(() => version.text !== "Version information loading")
            verify(/^Version \S+ \(\S+\)$/.test(version.text), version.text)
        }

        function test_lightTheme() {
            AppTheme.appliedDark = false
            try {
                const note = make(noteComponent, { text: "Saved", tone: SettingsNoteTone.Success })
                const pager = make(pagerComponent, { page: 1, rowCount: 1, total: 51 })
                verify(Qt.colorEqual(findChild(note, "settings-note-text").color,
                                     ViewText.noteTextColor(SettingsNoteTone.Success, false)))
                compare(findChild(pager, "feed-pager-range").text, "51\u201351 of 51")
            } finally {
                AppTheme.appliedDark = true
            }
        }
    }
}
