<?xml version="1.0" encoding="UTF-8"?>
<!-- The status block of the dashboard and the account page: for a global
     administrator the SMTP service with its controls, the counts, a known
     update and the active-user gauge; for every caller his own options and
     rights in words. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="setting_words.xsl"/>

  <xsl:template name="qm-server-status">
    <xsl:if test="$qm-is-global and SMTPServiceIsRunning">
      <section class="qm-section" aria-labelledby="qm-server-heading">
        <h2 id="qm-server-heading">[$Server$]</h2>
        <xsl:if test="LowDiskDisabled = '1'">
          <xsl:call-template name="qm-message">
            <xsl:with-param name="kind">error</xsl:with-param>
            <xsl:with-param name="text">[$The SMTP service is stopped because disk space is low.$]</xsl:with-param>
          </xsl:call-template>
        </xsl:if>
        <xsl:if test="UpdateAvailable = '1'">
          <xsl:call-template name="qm-message">
            <xsl:with-param name="text">
              <a href="Quillmere.dll?view=software_update" id="qm-update-available">[$A new version is available.$]</a>
            </xsl:with-param>
          </xsl:call-template>
        </xsl:if>
        <dl class="qm-facts">
          <dt>[$SMTP service$]</dt>
          <dd id="qm-smtp-state">
            <xsl:choose>
              <xsl:when test="SMTPServiceIsRunning = '1'">[$Running$]</xsl:when>
              <xsl:otherwise>[$Stopped$]</xsl:otherwise>
            </xsl:choose>
          </dd>
          <dt>[$Domains$]</dt>
          <dd id="qm-domain-count"><xsl:value-of select="DomainCount"/></dd>
          <dt>[$Active users$]</dt>
          <dd id="qm-user-count"><xsl:value-of select="UserCount"/></dd>
        </dl>
        <p class="qm-actions">
          <xsl:variable name="view" select="translate($qm-view, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"/>
          <xsl:choose>
            <xsl:when test="SMTPServiceIsRunning = '1'">
              <a class="qm-button" id="qm-smtp-stop">
                <xsl:attribute name="href">
                  <xsl:call-template name="qm-action-href">
                    <xsl:with-param name="href" select="concat('Quillmere.dll?view=', $view, '&amp;StopSMTPServer=1')"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:text>[$Stop the SMTP service$]</xsl:text>
              </a>
            </xsl:when>
            <xsl:otherwise>
              <a class="qm-button" id="qm-smtp-start">
                <xsl:attribute name="href">
                  <xsl:call-template name="qm-action-href">
                    <xsl:with-param name="href" select="concat('Quillmere.dll?view=', $view, '&amp;StartSMTPServer=1')"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:text>[$Start the SMTP service$]</xsl:text>
              </a>
            </xsl:otherwise>
          </xsl:choose>
        </p>
        <figure class="qm-chart" id="qm-user-gauge" data-qm-chart="Quillmere.dll?view=dashboard&amp;Type=UserGraph"
                data-qm-chart-kind="gauge" data-qm-table-label="[$Data table$]">
          <figcaption>[$Active users$]</figcaption>
        </figure>
      </section>
    </xsl:if>
  </xsl:template>

  <!-- The caller's own settings of one section as a table in words: the
       settings whose descriptions say how he reads them (their "own"
       label), in the order of the descriptions, each value in words. -->
  <xsl:template name="qm-settings-table">
    <xsl:param name="settings"/>
    <xsl:param name="caption"/>
    <xsl:param name="id"/>
    <xsl:variable name="shown" select="$qm-described/section[@name = $settings/@type]/setting[@own][@name = $settings/Setting/Name]"/>
    <xsl:if test="$shown">
      <table class="qm-table qm-own-settings" id="{$id}">
        <caption><xsl:copy-of select="$caption"/></caption>
        <thead>
          <tr><th scope="col">[$Setting$]</th><th scope="col">[$Value$]</th></tr>
        </thead>
        <tbody>
          <xsl:for-each select="$shown">
            <xsl:variable name="name" select="string(@name)"/>
            <tr data-setting="{$name}">
              <th scope="row"><xsl:value-of select="@own"/></th>
              <td>
                <xsl:call-template name="qm-setting-words">
                  <xsl:with-param name="d" select="."/>
                  <xsl:with-param name="value" select="string($settings/Setting[Name = $name][1]/Value)"/>
                </xsl:call-template>
              </td>
            </tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
